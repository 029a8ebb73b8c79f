#pragma once
// The two summary-language keys of a recording folder's metadata.json:
// "summary_language" (the user's choice) and "detected_summary_language".
// Values are stored normalised; every other member of the file is kept.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/files/file_operations.hpp"

namespace pelko::summary::language {

inline constexpr std::string_view kSummaryLanguageKey = "summary_language";
inline constexpr std::string_view kDetectedSummaryLanguageKey = "detected_summary_language";

// The key's value, normalised. Nothing when the file does not exist, the root
// is not an object, or the member is absent, not a string or blank. Errors:
// "Failed to read <path>" (any failure but a missing file),
// "Failed to parse metadata.json", and the normalisation's error for a stored
// code that is not a summary language. Takes no lock.
Result<std::optional<std::string>> read_language_from_metadata(const std::filesystem::path& folder,
                                                               std::string_view key);

// Sets the key to the normalised `code`, or removes it when there is none,
// and replaces the whole file (pretty-printed, two-space indentation, members
// in ascending key order, no final line break) with files::replace_file
// (through ".metadata.json.tmp"), all under the recording files' metadata lock.
// Only a missing file starts from an empty object. Errors, each leaving the
// file as it was: the normalisation's error, "Failed to read <path>",
// "Failed to parse metadata.json", "Failed to parse metadata.json: root value
// must be a JSON object", "Failed to serialize metadata.json",
// "Failed to write <temp path>", "Failed to replace <path> with <temp path>"
// (the temporary file is removed). The rename, that removal and the folder's
// flush go through `ops`.
Status write_language_to_metadata(const std::filesystem::path& folder, std::string_view key,
                                  const std::optional<std::string>& code,
                                  files::FileOperations& ops = files::posix_file_operations());

}  // namespace pelko::summary::language
