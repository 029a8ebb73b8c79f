#pragma once
// The summary-language commands of the interface: the chosen and the detected
// language of a meeting, read from and written to its recording folder's
// metadata.json, and the language of a transcript the interface sends.
// A meeting without a recording folder keeps its language on the device: the
// reply says "local_fallback" and nothing is checked, read or written.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::summary::language {

// Which language of the meeting a command reads or writes.
enum class MeetingLanguage { Chosen, Detected };

// {"language": code or null, "storage": "metadata" | "local_fallback"}.
// Failures: "Meeting not found: <id>", "Failed to load meeting metadata:
// <error>", "Recording folder is unavailable or outside Pelko's managed
// storage" (the stored folder is not a real folder inside `managed_roots`;
// a get of a folder that no longer exists answers null instead), and the
// reader's own error message without its cause.
Result<nlohmann::ordered_json> get_meeting_language(sql::Pool& pool, const AuthContext& ctx,
                                                    std::string_view meeting_id, MeetingLanguage which,
                                                    const std::vector<std::filesystem::path>& managed_roots);

// Writes (or with no language removes) the key, then answers as the get does
// with what was stored. Failures as the get's, plus the writer's message
// ("Unsupported summary language: <value>" among them) without its cause.
Result<nlohmann::ordered_json> save_meeting_language(sql::Pool& pool, const AuthContext& ctx,
                                                     std::string_view meeting_id, MeetingLanguage which,
                                                     const std::optional<std::string>& language,
                                                     const std::vector<std::filesystem::path>& managed_roots);

// {"language": code or null, "reason": ...}; never fails, logs nothing.
nlohmann::ordered_json api_detect_transcript_summary_language(const std::vector<std::string>& transcript_texts);

}  // namespace pelko::summary::language
