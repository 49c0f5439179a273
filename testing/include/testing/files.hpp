// Whole-file helpers for test fixtures; they throw on failure, which fails
// the calling test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::testing {

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace qm::testing
