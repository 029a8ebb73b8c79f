/*
 * Unpacks chosen files from a bzip2-compressed tar with libarchive in two phases. First
 * extract_to_temporaries walks the entries once, checks each path and hands a wanted regular file
 * to write_member, which streams it into a hidden temporary in the target folder. Once that walk
 * has succeeded, extract_model_archive renames the temporaries to their final names; otherwise it
 * removes them. Both phases derive a temporary's name through temporary_of.
 */
#include "diarization/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/unique_fd.hpp"
#include "platform/files/open.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using UniqueArchive = std::unique_ptr<archive, ArchiveCloser>;

// Copies the text and code out of the handle, whose next call may change them. libarchive uses a
// negative code for errors without an errno, so just a positive one is attached as a system error.
Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  Error e(text != nullptr ? text : "unknown archive error", ErrorKind::InvalidData);
  if (const int code = archive_errno(a); code > 0) e.with_os_error(code);
  return e;
}

// An absolute path, or one with a ".." part, would point outside the folder
// the archive is unpacked into.
bool escapes(std::string_view path) {
  if (path.starts_with('/')) return true;
  std::size_t start = 0;
  // The bound includes path.size() so that the part after the last slash is tested too. For "a/.."
  // the parts are "a" (0 to 1) and ".." (2 to 4), which is refused; "a/..b" passes, since a part
  // must equal ".." as a whole.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

fs::path temporary_of(const fs::path& dir, const ExtractedMember& wanted) {
  return dir / ("." + wanted.member.file_name + ".extracting");
}

// Copies the current entry's data into a fresh, synced sibling of its file
// name; the caller renames it once the whole archive has been read.
Status write_member(archive* a, const fs::path& archive_path, const ExtractedMember& wanted, const fs::path& dir) {
  const fs::path temporary = temporary_of(dir, wanted);
  std::error_code ignored;
  auto write_failed = [&](Error cause) {
    fs::remove(temporary, ignored);
    return fail(Error::wrap(std::move(cause), "write " + wanted.member.file_name));
  };

  // Also clears the first copy when the archive holds a member twice; the exclusive create below
  // would fail on it.
  fs::remove(temporary, ignored);  // a leftover of an interrupted extraction
  auto opened = files::open(temporary, files::OpenFlags{.access = files::Access::Write, .create_new = true});
  if (!opened) return write_failed(Error::from_errno(opened.error()));
  UniqueFd fd = std::move(*opened);

  // Counts the bytes really unpacked and not the size the entry declares. The check comes before
  // the write: with a max_size of 100000, a first block of 65536 is written, and a second full
  // block makes 131072 and is refused unwritten.
  std::uint64_t total = 0;
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) {
      fs::remove(temporary, ignored);
      return fail(Error::wrap(archive_error(a), "read archive member"));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > wanted.max_size) {
      fs::remove(temporary, ignored);
      return failf(ErrorKind::InvalidData, "archive {} member {} is larger than {} bytes", archive_path.string(),
                   wanted.member.member, wanted.max_size);
    }
    if (auto w = files::write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !w) {
      return write_failed(Error::from_errno(w.error()));
    }
  }
  // Synced before the caller's rename, so the final name does not come to stand for unsynced
  // content. The close is explicit because it can report an error that a destructor would swallow.
  if (auto synced = files::sync(fd.get()); !synced) return write_failed(Error::from_errno(synced.error()));
  if (auto closed = files::close(std::move(fd)); !closed) return write_failed(Error::from_errno(closed.error()));
  return {};
}

Status extract_to_temporaries(const fs::path& archive_path, const fs::path& dir,
                              const std::vector<ExtractedMember>& members) {
  UniqueArchive a(archive_read_new());
  if (!a) return fail(Error::wrap(Error("out of memory", ErrorKind::Io), "open archive " + archive_path.string()));
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 8 * 1024) != ARCHIVE_OK) {
    return fail(Error::wrap(archive_error(a.get()), "open archive " + archive_path.string()));
  }

  std::vector<bool> found(members.size(), false);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(Error::wrap(archive_error(a.get()), "read archive entry"));

    const char* raw = archive_entry_pathname(entry);
    const std::string path = raw != nullptr ? raw : "";
    if (escapes(path)) {
      return failf(ErrorKind::InvalidData, "archive {} holds an entry outside its folder: {}", archive_path.string(),
                   path);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].member.member != path) continue;
      // A link (symbolic or hard) or any other special entry is never
      // written, whatever it points at.
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
          archive_entry_symlink(entry) != nullptr) {
        return failf(ErrorKind::InvalidData, "archive {} member {} is not a regular file", archive_path.string(),
                     path);
      }
      // An entry's data can be read just once, so the first member that matches takes it and the
      // search ends. Data of unmatched entries is skipped by the next header read.
      if (auto written = write_member(a.get(), archive_path, members[i], dir); !written) return written;
      found[i] = true;
      break;
    }
  }

  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!found[i]) {
      return failf(ErrorKind::InvalidData, "archive {} does not contain the expected member {}",
                   archive_path.string(), members[i].member.member);
    }
  }
  return {};
}

}  // namespace

Status extract_model_archive(const fs::path& archive_path, const fs::path& dir,
                             const std::vector<ExtractedMember>& members) {
  // Works at any point, since removing a temporary that was not created or is already renamed is
  // no error.
  auto discard = [&] {
    std::error_code ignored;
    for (const auto& m : members) fs::remove(temporary_of(dir, m), ignored);
  };
  if (auto extracted = extract_to_temporaries(archive_path, dir, members); !extracted) {
    discard();
    return extracted;
  }
  // Renames run one by one: when one fails, the members before it already have their new content,
  // and discard clears the temporaries that remain.
  for (const auto& m : members) {
    std::error_code renamed;
    fs::rename(temporary_of(dir, m), dir / m.member.file_name, renamed);
    if (renamed) {
      discard();
      return fail(Error::wrap(Error::from_errno(renamed.value()), "write " + m.member.file_name));
    }
  }
  return {};
}

}  // namespace pelko::diarization
