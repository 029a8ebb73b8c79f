#pragma once
// What the page tests compare served files with: a file's bytes as stored, and
// the content-security-policy source that admits an inline script.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::test {

// The bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The policy source that admits exactly this script text: 'sha256-<Base64>'.
std::string script_hash_source(std::string_view script);

}  // namespace pelko::test
