#pragma once
// Where the built-in model's helper program is found.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/result.hpp"

namespace pelko::builtin_ai {

// The helper's file name beside the application, with the platform triple
// first, then plain.
inline constexpr const char* kHelperTripleName = "llama-helper-x86_64-unknown-linux-gnu";
inline constexpr const char* kHelperPlainName = "llama-helper";

// What the search looks at; the real values come from the process
// (helper_search_of_process), tests give their own.
struct HelperSearch {
  std::optional<std::string> override_path;          // PELKO_LLAMA_HELPER
  std::optional<std::filesystem::path> executable_dir;  // the running program's folder
  std::optional<std::filesystem::path> resource_dir;    // RESOURCE_DIR
  std::optional<std::filesystem::path> build_path;      // the helper the build made, in development builds
};

HelperSearch helper_search_of_process();

// The first hit of:
//   1. `override_path`, when set, not empty and naming an existing regular
//      file (a missing one is passed over without a message);
//   2. in `executable_dir`, kHelperTripleName, then kHelperPlainName;
//   3. in `resource_dir` the same two (a warning when it is not set);
//   4. `build_path`.
// In the folders only those exact names count, and only as regular executable
// files: a prefix match would run whatever file happens to start with
// "llama-helper" there. Fails (NotFound) with a text that begins
// "llama-helper binary not found." and says how to provide it.
Result<std::filesystem::path> locate_llama_helper(const HelperSearch& search);

}  // namespace pelko::builtin_ai
