/*
 * Names and creates a meeting's folder, builds its JSON documents as text and puts documents on
 * disk. A meeting name is decoded and cleaned character by character before create_meeting_folder
 * claims a folder under it. Both metadata writers hold metadata_json_mutex from reading the
 * current object until its replacement is done, and merge their keys into that object so that keys
 * owned by other code survive. Their result goes through replace_file, which swaps in the whole
 * file.
 */
#include "recording/files/recording_files.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "platform/base/json_optional.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/files/open.hpp"
#include "platform/files/replace.hpp"

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
// Results of the strict_json helpers are stored in ordered_json documents below; the build stops
// if the two types ever part.
static_assert(std::is_same_v<ordered_json, strict_json::Value>);
const log::Logger kLog("app_lib::audio::recording_saver");

// The characters a folder name cannot hold on some system Pelko's folders may
// be copied to.
bool replaced(char32_t c) {
  // Replacing both slashes keeps the name a single path component, so a meeting name cannot add
  // folder levels.
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; an invalid byte decodes as itself and
// takes one byte (kept unchanged in the output).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The size check comes first, so a sequence cut off at the end of the text counts as invalid
  // instead of being read past the end.
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) return {b, 1};
  // 0xC0 and 0xC1 could only start overlong forms of ASCII characters, so they count as invalid
  // bytes.
  if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(1)) return {char32_t(b & 0x1F) << 6 | (s[i + 1] & 0x3F), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {char32_t(b & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {char32_t(b & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 | char32_t(s[i + 2] & 0x3F) << 6 |
                (s[i + 3] & 0x3F),
            4};
  // This value lies outside Unicode, so the caller can tell a bad byte from a character; returned
  // as itself, a stray 0x85 would be taken for the control U+0085 and replaced.
  return {0xFFFFFFFF, 1};
}


std::string dump(const auto& document) {
  // Text that is not UTF-8 is written with U+FFFD rather than failing the file.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// Local to this file: managed_fs.hpp declares the same signature in the enclosing namespace, so
// including that header here would make the calls ambiguous.
Error os_error(int err, std::string context) {
  return Error::wrap(Error::from_errno(err), std::move(context));
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(ns);
  const auto frac = (ns - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (frac != 0) {
    // 482000000 is divisible by 1000000 and gives ".482"; 482113900 is divisible by neither and
    // gives ".482113900".
    if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string sanitize_folder_name(std::string_view name) {
  std::string out;
  std::vector<std::pair<std::size_t, bool>> marks;  // (output offset, is space) per character
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, len] = decode(name, i);
    // Controls are replaced before the trim: a leading tab stays, as "_".
    const bool replace = c != 0xFFFFFFFF && replaced(c);
    marks.emplace_back(out.size(), !replace && c != 0xFFFFFFFF && unicode_space(c));
    if (replace) out += '_';
    else out.append(name.substr(i, len));
    i += len;
  }
  // For two spaces, "a:b" and one more space, the marks hold offsets 0 to 5; first stops at 2,
  // last at 5, and the cut between them gives "a_b".
  std::size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  // An empty or all-space name ends here, before marks[first] is read, which would be out of range
  // for an empty list.
  if (first == last) return "";
  const std::size_t begin = marks[first].first;
  const std::size_t end = last < marks.size() ? marks[last].first : out.size();
  return out.substr(begin, end - begin);
}

// Two digits per byte keep different ids apart and leave nothing special to a path: "a/b" gives
// "workspace-612f62".
std::string workspace_folder_name(std::string_view workspace_id) {
  std::string out = "workspace-";
  for (const char c : workspace_id) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

Result<fs::path> create_meeting_folder(const fs::path& base, std::string_view meeting_name, bool with_checkpoints,
                                       std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(os_error(ec.value(), fmt::format("Failed to create {}", base.string())));
  // A name that sanitises to nothing still works: the folder name then starts with the underscore
  // before the date.
  const std::string stem = fmt::format("{}_{:%Y-%m-%d_%H-%M}", sanitize_folder_name(meeting_name),
                                       std::chrono::floor<std::chrono::seconds>(now));
  fs::path folder;
  for (int n = 1;; ++n) {
    folder = base / (n == 1 ? stem : fmt::format("{}_{}", stem, n));
    auto made = files::make_folder(folder);
    if (made) break;
    // Only a taken name is worth another try; other errors would repeat, and the count bounds the
    // search at 1000 names.
    if (made.error() != EEXIST || n >= 1000) {
      return fail(os_error(made.error(), fmt::format("Failed to create {}", folder.string())));
    }
  }
  if (with_checkpoints) {
    if (auto made = files::make_folder(folder / ".checkpoints"); !made)
      return fail(os_error(made.error(), fmt::format("Failed to create {}", (folder / ".checkpoints").string())));
    kLog.info("Created meeting folder with checkpoints: {}", folder.string());
  } else {
    kLog.info("Created meeting folder without checkpoints: {}", folder.string());
  }
  return folder;
}

std::string metadata_json_text(const RecordingMetadata& m) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // file.
  ordered_json doc;
  doc["version"] = m.version;
  doc["workspace_id"] = m.workspace_id;
  doc["meeting_id"] = m.meeting_id;
  doc["meeting_name"] = m.meeting_name;
  doc["created_at"] = m.created_at;
  doc["completed_at"] = m.completed_at;
  doc["duration_seconds"] = strict_json::optional_number(m.duration_seconds);
  ordered_json devices;
  devices["microphone"] = m.devices.microphone;
  devices["system_audio"] = m.devices.system_audio;
  doc["devices"] = std::move(devices);
  doc["audio_file"] = m.audio_file;
  doc["transcript_file"] = m.transcript_file;
  doc["sample_rate"] = m.sample_rate;
  doc["status"] = m.status;
  return dump(doc);
}

// An empty span still gives "segments": [], because the list is created as an array; a default
// ordered_json would be null.
std::string transcripts_json_text(std::span<const RecordingTranscriptSegment> segments, std::string_view last_updated) {
  // The keys of every object in alphabetical order, as readers of the file
  // have always seen them.
  ordered_json list = ordered_json::array();
  for (const auto& s : segments) {
    ordered_json segment;
    segment["audio_end_time"] = strict_json::number(s.audio_end_time);
    segment["audio_start_time"] = strict_json::number(s.audio_start_time);
    segment["confidence"] = strict_json::number(s.confidence);
    segment["display_time"] = s.display_time;
    segment["duration"] = strict_json::number(s.duration);
    segment["id"] = s.id;
    segment["sequence_id"] = s.sequence_id;
    segment["text"] = s.text;
    list.push_back(std::move(segment));
  }
  ordered_json doc;
  doc["last_updated"] = std::string(last_updated);
  doc["segments"] = std::move(list);
  doc["total_segments"] = segments.size();
  doc["version"] = "1.0";
  return dump(doc);
}

Status replace_file(const fs::path& folder, std::string_view name, std::string_view text) {
  auto replaced = files::replace_file(folder / std::string(name), text);
  if (replaced) return {};
  files::ReplaceFailure& failure = replaced.error();
  if (failure.step == files::ReplaceStep::Rename) {
    return fail(Error::wrap(std::move(failure.error), fmt::format("Failed to rename {}", name)));
  }
  return fail(Error::wrap(std::move(failure.error), "Failed to write temp file"));
}

// Not recursive: a caller holding it must not call write_metadata_json or update_metadata_json,
// which lock it themselves. read_metadata_json takes no lock and may be called meanwhile.
std::mutex& metadata_json_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

// The folder's metadata.json as an object, or nothing when it is missing or
// not a JSON object (the recording then writes its own keys alone).
std::optional<ordered_json> read_metadata_object(const fs::path& folder) {
  auto fd = files::open(folder / "metadata.json", files::OpenFlags{.non_blocking = true});
  if (!fd) return std::nullopt;
  auto text = files::read_all(fd->get());
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // catches.
  auto document = ordered_json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    kLog.warn("metadata.json in {} is not a JSON object; the recording writes its own keys alone", folder.string());
    return std::nullopt;
  }
  return document;
}

}  // namespace

Status write_metadata_json(const fs::path& folder, const RecordingMetadata& metadata) {
  const std::lock_guard lock(metadata_json_mutex());
  // Other writers keep keys of their own in the file (the summary language,
  // saved while the recording runs): the recording replaces only its keys.
  auto current = read_metadata_object(folder);
  if (!current) return replace_file(folder, "metadata.json", metadata_json_text(metadata));
  // Parsing the finished text back gives the merge the same keys and values as a fresh file, with
  // invalid UTF-8 already replaced.
  const auto own = ordered_json::parse(metadata_json_text(metadata));
  // The merge is one level deep: an existing key keeps its place, a new one goes to the end, and
  // "devices" is replaced as a whole.
  for (const auto& [key, value] : own.items()) (*current)[key] = value;
  return replace_file(folder, "metadata.json", dump(*current));
}

std::optional<ordered_json> read_metadata_json(const fs::path& folder) { return read_metadata_object(folder); }

Status update_metadata_json(const fs::path& folder, const ordered_json& changes) {
  const std::lock_guard lock(metadata_json_mutex());
  auto current = read_metadata_object(folder);
  // Unlike write_metadata_json, this never creates the file, so a folder without a usable
  // metadata.json is left as it was.
  if (!current) return fail("metadata.json is missing or not a JSON object", ErrorKind::InvalidData);
  // A null in `changes` is stored as null; it does not remove the key.
  for (const auto& [key, value] : changes.items()) (*current)[key] = value;
  return replace_file(folder, "metadata.json", dump(*current));
}

}  // namespace pelko::recording
