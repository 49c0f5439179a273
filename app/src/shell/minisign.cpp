/*
 * Reads minisign public keys and checks downloaded data against a minisign signature with
 * libsodium. Both entry points pass their text through unwrap, split it with lines_of and decode
 * the base64 lines into fixed binary layouts. Verification then goes in steps: format, key id,
 * signature over the data, and last the global signature over the trusted comment. The first step
 * that fails ends the check with its own error message.
 */
#include "app/shell/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmar::app::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 0 the first time, 1 if the library was already initialised and -1 on
// failure, so both 0 and 1 count as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict decoding: padding is required and no characters are skipped. The buffer has room to
// spare, for example 56 characters give 56 / 4 * 3 + 3 = 45 bytes for a 42-byte key. Because an
// end pointer is passed, libsodium can report success after stopping early, so the end must also
// be compared with the end of the text.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a key or signature file; a trailing "\r" is dropped so that
// files saved with CRLF line ends still read.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so the caller has to keep that string alive. A final newline adds
  // no empty line: "a\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A file given either as its text or as the base64 of its text, as the
// updater's settings and manifests carry them.
std::string unwrap(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first, last - first + 1);
  if (text.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) return std::string(text);
  // Decoded text is accepted only if it starts like a minisign file. A bare key line is valid
  // base64 too, but decodes to binary, so it falls through and is returned unchanged.
  if (auto decoded = from_base64(text)) {
    std::string s(decoded->begin(), decoded->end());
    if (s.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) return s;
  }
  return std::string(text);
}

// Goes from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
// 0807060504030201.
std::string hex_id(const std::uint8_t* id) {
  // minisign prints the key id as a little-endian 64-bit number.
  std::string out;
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
  return out;
}

AppError bad_signature(std::string_view why) {
  return AppError::invalid(fmt::format("the update signature {}", why));
}

}  // namespace

AppResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto fail = [] {
    return qm::Unexpected{AppError::invalid("the update public key is not a minisign public key")};
  };
  const std::string file = unwrap(text);
  const auto lines = lines_of(file);
  std::string_view key_line;
  // A single line is taken as the bare key. With more lines, the first must be the untrusted
  // comment, the second is the key, and the rest may only be empty.
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() >= 2 && lines[0].substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
    key_line = lines[1];
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (!lines[i].empty()) return fail();
    }
  } else {
    return fail();
  }
  const auto raw = from_base64(key_line);
  // The 42 bytes are 2 for the algorithm "Ed", 8 for the key id and 32 for the Ed25519 key. The
  // size test must come before the indexing and the copies below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail();
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

AppResult<void> verify_minisign(std::string_view data, std::string_view signature,
                                const MinisignPublicKey& key) {
  if (!sodium_ready()) return qm::Unexpected{AppError::other("libsodium could not start")};
  const std::string file = unwrap(signature);
  const auto lines = lines_of(file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return qm::Unexpected{bad_signature("is not a minisign signature")};
  }
  const auto sig = from_base64(lines[1]);
  const auto global = from_base64(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES ||
      (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd')) {
    return qm::Unexpected{bad_signature("is not a minisign signature")};
  }
  // "ED" signs the 64-byte BLAKE2b hash of the data, while "Ed" signs the data itself.
  const bool prehashed = (*sig)[1] == 'D';
  const std::uint8_t* key_id = sig->data() + 2;
  const std::uint8_t* ed_sig = sig->data() + 10;
  // The id only selects the key and proves nothing by itself; comparing it first lets the message
  // name both keys.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), key_id)) {
    return qm::Unexpected{bad_signature(fmt::format("was made with key {}, not with the key {}",
                                                    hex_id(key_id), hex_id(key.key_id.data())))};
  }

  int verified = -1;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    verified = crypto_sign_verify_detached(ed_sig, hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(
        ed_sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.key.data());
  }
  if (verified != 0) return qm::Unexpected{bad_signature("does not match the downloaded file")};

  // The global signature covers the file's signature and the trusted comment.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed bytes are the 64 of the signature followed by the comment without its prefix.
  // Including the prefix or a trailing "\r" would make the check fail.
  std::vector<std::uint8_t> signed_comment(ed_sig, ed_sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return qm::Unexpected{bad_signature("has a trusted comment that was not signed")};
  }
  return {};
}

}  // namespace quillmar::app::shell
