/*
 * Finds the helper program by trying several places in turn and stopping at the first usable file.
 * helper_search_of_process gathers the places from the environment, the process and the build
 * settings. locate_llama_helper then works only from that structure and the file system, and uses
 * search_folder to try both file names in a folder.
 */
#include "builtin_ai/helper_location.hpp"

#include <cstdlib>

#include "platform/base/log.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/open.hpp"
#include "platform/paths/paths.hpp"

namespace pelko::builtin_ai {
namespace {

const log::Logger kLog("app_lib::summary::builtin_ai::sidecar");

// A failed stat counts as "no such file", so a missing path and one that cannot be examined are
// both passed over.
bool regular_file(const std::filesystem::path& path) {
  files::FileInfo info;
  return files::stat_path(path, info) == 0 && files::is_regular(info);
}

bool regular_executable(const std::filesystem::path& path) {
  return regular_file(path) && files::may_execute(path);
}

// The name with the platform triple wins when both files are present. A directory of that name, or
// a file without execute permission, does not end the search.
std::optional<std::filesystem::path> search_folder(const std::filesystem::path& dir, const char* where) {
  for (const char* name : {kHelperTripleName, kHelperPlainName}) {
    auto candidate = dir / name;
    if (regular_executable(candidate)) {
      kLog.info("Found llama-helper {}: {}", where, candidate.string());
      return candidate;
    }
  }
  return std::nullopt;
}

// Keeps unset (nullopt) apart from set but empty, and copies the value because getenv's storage
// may change later.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

HelperSearch helper_search_of_process() {
  HelperSearch search;
  search.override_path = env("PELKO_LLAMA_HELPER");
  if (auto dir = paths::resource_dir()) search.executable_dir = std::move(*dir);
  if (auto dir = env("RESOURCE_DIR")) search.resource_dir = std::filesystem::path(*dir);
#ifdef PELKO_LLAMA_HELPER_BUILD_PATH
  search.build_path = std::filesystem::path(PELKO_LLAMA_HELPER_BUILD_PATH);
#endif
  return search;
}

Result<std::filesystem::path> locate_llama_helper(const HelperSearch& search) {
  // The override is tested only for being a regular file; execute permission is not looked at
  // here, unlike in the later places.
  if (search.override_path && !search.override_path->empty() && regular_file(*search.override_path)) {
    kLog.info("Using llama-helper from PELKO_LLAMA_HELPER: {}", *search.override_path);
    return std::filesystem::path(*search.override_path);
  }
  if (search.executable_dir) {
    kLog.info("Searching for llama-helper relative to executable: {}", search.executable_dir->string());
    if (auto found = search_folder(*search.executable_dir, "next to executable")) return *found;
  }
  if (search.resource_dir) {
    kLog.info("Searching for llama-helper in RESOURCE_DIR: {}", search.resource_dir->string());
    if (auto found = search_folder(*search.resource_dir, "in RESOURCE_DIR")) return *found;
  } else {
    kLog.warn("RESOURCE_DIR environment variable not set");
  }
  if (search.build_path && regular_executable(*search.build_path)) {
    kLog.info("Using dev llama-helper: {}", search.build_path->string());
    return *search.build_path;
  }
  return fail(
      "llama-helper binary not found. Build it with the rest of the application (cmake builds "
      "helpers/llama-helper) and keep it next to the pelko executable, or set PELKO_LLAMA_HELPER to its path.",
      ErrorKind::NotFound);
}

}  // namespace pelko::builtin_ai
