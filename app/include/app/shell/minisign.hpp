// Verification of minisign signatures, as the updater checks every update it
// downloads before anything of it is unpacked.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/error.hpp"

namespace quillmar::app::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
};

// Reads a minisign public key given as the text of its key file (an
// "untrusted comment:" line and the key line), as the key line alone, or as
// the base64 of the key file's text (the form build settings carry).
// Fails with Invalid "the update public key is not a minisign public key".
AppResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `data` against a minisign signature given as the text of its
// signature file or as the base64 of that text. Both of minisign's
// algorithms are accepted: "ED" signs the BLAKE2b-512 hash of the data,
// legacy "Ed" the data itself. The trusted comment is checked with the
// global signature, so an edited comment fails just as an edited file does.
// Errors are Invalid, with texts that say which check failed.
// Thread-safe; pure computation.
AppResult<void> verify_minisign(std::string_view data, std::string_view signature,
                                const MinisignPublicKey& key);

}  // namespace quillmar::app::shell
