// Which recording folders are trusted, and which entry names in them are the
// recording machinery's own.

#include "recording/files/managed_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/files/open.hpp"
#include "recording/files/managed_fs.hpp"
#include "platform/paths/paths.hpp"

namespace pelko::recording {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAbsolute = "recording folder must be an absolute path";
constexpr const char* kNotRealDirectory = "recording folder must be a real directory, not a link or file";
constexpr const char* kOutsideRoots =
    "recording folder is outside the managed Pelko recording root or contains a link";

// True for an empty string as well; matches_shape passes exactly one character at a time.
bool is_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits where the pattern has '9', the pattern's own character elsewhere.
bool matches_shape(std::string_view s, std::string_view shape) {
  // Equal length makes the indexing below valid and rules out extra text at either end. Digits are
  // not checked as dates, so recording_20240131_093000 and recording_99999999_999999 both fit
  // their shape.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '9' ? !is_ascii_digits(s.substr(i, 1)) : s[i] != shape[i]) return false;
  }
  return true;
}

// Decodes each sequence to its code point: the lead byte gives the length and the top bits, and
// each following byte adds six more. C3 A9 starts with 3, then (3 << 6) | 0x29 = 0xE9. An empty
// string is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused here, before its missing bytes would
    // be read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each code point has one valid form, the shortest. C0 80 decodes to 0 with length 2 and is
    // refused as overlong; surrogates and values above 0x10FFFF are refused as well.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects the extension in lower case and without its dot, as is_managed_artifact_name passes it.
bool is_audio_extension(std::string_view ext) {
  static constexpr std::string_view kAudio[] = {"flac", "webm", "mp4", "m4a", "wav",
                                                "mp3",  "ogg",  "aac", "mkv", "wma"};
  return std::find(std::begin(kAudio), std::end(kAudio), ext) != std::end(kAudio);
}

// The components of an absolute path, with empty and "." components dropped.
std::vector<std::string> components(const fs::path& p) {
  // A ".." component is kept, not resolved; "/a//b/./../c" gives a, b, "..", c. Callers that must
  // not climb have to refuse it themselves.
  std::vector<std::string> out;
  const std::string& s = p.native();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Comparing whole components keeps /rec2/x from counting as inside /rec, which a plain text prefix
// would allow. Equal paths are not inside each other, and the size test also keeps std::equal
// within the shorter list.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  return in.size() > out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// Walks from one root to the folder; nothing when the root does not accept it.
std::optional<ValidatedFolder> accept_under_root(const fs::path& folder, const files::FileInfo& folder_meta,
                                                 const fs::path& canonical,
                                                 const fs::path& root) {
  if (!root.is_absolute()) return std::nullopt;
  files::FileInfo root_meta;
  if (files::stat_path(root, root_meta) != 0 || !files::is_dir(root_meta)) return std::nullopt;

  const auto root_parts = components(root);
  const auto folder_parts = components(folder);
  // The folder must be written with the root's own components in front; the same place spelled
  // through another path is not accepted under this root.
  if (folder_parts.size() <= root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), folder_parts.begin())) {
    return std::nullopt;
  }

  const files::OpenFlags folder_handle{.access = files::Access::Locate, .folder = true};
  auto root_fd = files::open(root, folder_handle);
  files::FileInfo opened_root;
  // Comparing the opened root with the earlier lookup makes sure that both refer to the same
  // directory.
  if (!root_fd || files::stat_fd(root_fd->get(), opened_root) != 0 || !files::is_dir(opened_root) ||
      !files::same_object(opened_root, root_meta)) {
    return std::nullopt;
  }

  // The kernel walks from the root and refuses any link and any other mount
  // on the way, to the folder's parent and then to the folder itself, whose
  // parent clean-up needs too.
  std::string between;
  // Stops one short of the last component. With root /m/rec and folder /m/rec/a/b, between becomes
  // "a" and name "b". A ".." past the root is refused because it could lead back up.
  for (std::size_t i = root_parts.size(); i + 1 < folder_parts.size(); ++i) {
    if (folder_parts[i] == "..") return std::nullopt;
    between += (between.empty() ? "" : "/") + folder_parts[i];
  }
  const std::string& name = folder_parts.back();
  if (name == "..") return std::nullopt;
  Fd parent;
  if (between.empty()) {
    // The folder lies directly in the root, so the root is its parent. The duplicate gives the
    // result a handle of its own, as root_fd closes on return.
    parent = root_fd->duplicate();
  } else if (auto reached_parent = files::open_beneath(root_fd->get(), between, folder_handle)) {
    parent = std::move(*reached_parent);
  }
  // Catches both a failed duplicate and a failed walk.
  if (!parent) return std::nullopt;
  auto opened_folder = files::open_beneath(parent.get(), name, folder_handle);
  if (!opened_folder) return std::nullopt;
  Fd current = std::move(*opened_folder);
  files::FileInfo reached;
  // Matching folder_meta proves that the walk from the root ended at the same folder the caller
  // opened by its full path.
  if (files::stat_fd(current.get(), reached) != 0 || !files::is_dir(reached) ||
      !files::same_mount(reached, opened_root) || reached.mount_root || !files::same_object(reached, folder_meta)) {
    return std::nullopt;
  }
  // Both paths compared here come from open descriptors, so the containment test is made on real
  // locations and not on the spelling passed in.
  auto root_canonical = files::fd_path(root_fd->get());
  if (!root_canonical || !strictly_inside(canonical, *root_canonical)) return std::nullopt;
  return ValidatedFolder{canonical, std::move(current), std::move(parent), name, reached};
}

}  // namespace

// Opens the folder once, takes its canonical path from that handle, then tries the roots in order;
// the first to accept it wins. An empty list of roots refuses every folder. The result holds open
// handles to the folder and its parent, so later steps need not resolve the path again.
Result<ValidatedFolder> validate_recording_folder(const fs::path& folder, const std::vector<fs::path>& roots) {
  if (!folder.is_absolute()) return fail(kNotAbsolute, ErrorKind::InvalidData);

  files::FileInfo meta;
  if (int err = files::stat_path(folder, meta); err != 0) {
    return fail(os_error(err, fmt::format("read recording folder metadata: {}", folder.native())));
  }
  if (!files::is_dir(meta)) return fail(kNotRealDirectory, ErrorKind::InvalidData);

  // Intermediate links on the way to the folder are followed here, as for any
  // canonical path; the walk from a root below is what refuses them.
  const std::string canon_context = fmt::format("canonicalize recording folder: {}", folder.native());
  auto folder_fd = files::open(folder, files::OpenFlags{.access = files::Access::Locate, .folder = true});
  if (!folder_fd) return fail(os_error(folder_fd.error(), canon_context));
  files::FileInfo opened;
  if (int err = files::stat_fd(folder_fd->get(), opened); err != 0) return fail(os_error(err, canon_context));
  auto canonical = files::fd_path(folder_fd->get());
  if (!canonical) return fail(os_error(canonical.error(), canon_context));

  for (const fs::path& root : roots) {
    if (auto accepted = accept_under_root(folder, opened, *canonical, root)) {
      return std::move(*accepted);
    }
  }
  return fail(kOutsideRoots, ErrorKind::InvalidData);
}

// Prefers the music folder, then the documents folder. It just builds the path and creates
// nothing.
fs::path default_recordings_folder() {
  if (auto music = paths::music_dir()) return *music / "pelko-recordings";
  if (auto documents = paths::documents_dir()) return *documents / "pelko-recordings";
  // Without a home folder: the working folder, made absolute, so that the
  // root stays put whatever folder the process works in later.
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // If the working folder cannot be read, the result stays relative, and accept_under_root turns
  // down a relative root.
  return (ec ? fs::path(".") : here) / "pelko-recordings";
}

// Accepts exactly 14 + 6 + 4 = 24 characters, as in .pelko_decode_aB3xY9.wav. Checking the length
// first means that prefix, middle and suffix cannot overlap. Case counts in the prefix and suffix.
bool is_conversion_leftover_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".pelko_decode_";
  constexpr std::string_view kSuffix = ".wav";
  if (name.size() != kPrefix.size() + 6 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view middle = name.substr(kPrefix.size(), 6);
  return std::all_of(middle.begin(), middle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Looks one level down: at files lying directly in the folders of workspace_root, not in the root
// itself or any deeper. The time limit spares files of conversions still at work. Entries that
// cannot be examined are skipped, and the return value is the number removed.
std::uint64_t remove_conversion_leftovers(const fs::path& workspace_root,
                                          std::chrono::system_clock::time_point started_before) {
  std::uint64_t removed = 0;
  std::error_code ec;
  // File times use a clock that may count from another epoch than system_clock, so the limit is
  // converted before comparing.
  const auto before = std::chrono::file_clock::from_sys(started_before);
  for (fs::directory_iterator folders(workspace_root, ec), end; !ec && folders != end; folders.increment(ec)) {
    std::error_code kind;
    // symlink_status does not follow links, so a linked folder is passed over and nothing outside
    // the workspace is reached.
    if (folders->symlink_status(kind).type() != fs::file_type::directory || kind) continue;
    std::error_code listing;
    for (fs::directory_iterator entries(folders->path(), listing), last; !listing && entries != last;
         entries.increment(listing)) {
      const std::string name = entries->path().filename().string();
      if (!is_conversion_leftover_name(name)) continue;
      std::error_code status;
      if (entries->symlink_status(status).type() != fs::file_type::regular || status) continue;
      const auto changed = fs::last_write_time(entries->path(), status);
      // A file written exactly at the limit is kept.
      if (status || changed >= before) continue;
      if (fs::remove(entries->path(), status); status) {
        static const log::Logger kLog("app_lib::audio::managed_folders");
        kLog.warn("Could not remove a leftover audio conversion file: {}", status.message());
        continue;
      }
      ++removed;
    }
  }
  return removed;
}

bool is_managed_artifact_name(std::string_view raw) {
  if (!is_valid_utf8(raw)) return false;
  // Has to run on the raw name, because this pattern is case-sensitive. The tests below use the
  // lower-cased copy, so Audio.MP4 is managed too.
  if (is_conversion_leftover_name(raw)) return true;
  const std::string name = ascii_lower(raw);
  if (name == "metadata.json" || name == "transcripts.json" || name == ".metadata.json.tmp" ||
      name == ".transcripts.json.tmp") {
    return true;
  }
  // Any ending is accepted after this prefix, for example .metadata.json.42.
  if (name.starts_with(".metadata.json.")) return true;

  // Stem and extension split at the last dot; a name whose only dot leads it
  // has no extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // A trailing dot, as in "audio.", leaves an empty extension, which matches nothing below.
  const std::string_view stem(name.data(), dot);
  const std::string_view ext(name.data() + dot + 1, name.size() - dot - 1);

  if (is_audio_extension(ext)) {
    return stem == "audio" || matches_shape(stem, "recording_99999999_999999");
  }
  // Fits transcript_2024-01-31_09-30-00.txt, for instance; a plain transcript.txt is the user's
  // and is not managed.
  if (ext == "json" || ext == "txt") return matches_shape(stem, "transcript_9999-99-99_99-99-99");
  return false;
}

// Gives back just the canonical path. The handles close on return, so the answer holds for the
// moment of the check.
Result<fs::path> validate_managed_recording_folder(const fs::path& folder, const std::vector<fs::path>& roots) {
  auto validated = validate_recording_folder(folder, roots);
  if (!validated) return fail(std::move(validated.error()));
  return std::move(validated->canonical);
}

}  // namespace pelko::recording
