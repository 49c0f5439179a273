// Shared helpers of the configuration-file tests: an independent reader
// (toml++) to check written files against, and a seeded random record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/config.hpp"

namespace quillmar::app::testing {

// The Config that toml++ reads from `text`, built from its tree by hand: a
// reader that shares no code with ours. A text toml++ refuses, or a value of
// an unexpected type, fails the calling test and gives an empty record.
Config oracle_config(std::string_view text);

// A record with every field drawn from `seed`: names and texts that need
// quoting and escapes, empty and long lists, unset and set optionals, counts
// up to the largest a TOML integer holds.
Config random_config(std::uint64_t seed);

// Checks that the file's text reads, by our reader and by toml++, as `want`.
void expect_reads_as(const std::filesystem::path& config_toml, const Config& want);

}  // namespace quillmar::app::testing

namespace quillmar {
// Test output: the record in the writer's form.
void PrintTo(const Config& config, std::ostream* out);
}  // namespace quillmar
