/*
 * Examines the SQLite write-ahead log lying beside a database and manages the copies and renamed
 * files made from it. A log is copied aside and the copy is scanned; the resulting LogScan says
 * which frames and pages SQLite would accept, and the key check uses it to rebuild those pages in
 * a scratch file and let SQLCipher verify them. That scan must describe the very log passed with
 * it, since page size and frame count are taken from it. Other functions move the log and its
 * index out of the way or limit how many copies stay. Side files share one naming scheme built
 * from a word and a UTC stamp.
 */
#include "database/start_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "database/encryption.hpp"
#include "platform/base/log.hpp"
#include "platform/files/file_info.hpp"
#include "platform/files/open.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::database {

namespace {

namespace fs = std::filesystem;

// Messages from here appear under the manager's log name, not under one of their own.
const log::Logger kLog("app_lib::database::manager");

constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kLogMagic = 0x377f0682;  // | 1 when the checksums are big-endian

// Header fields of the log are big-endian whatever the checksum order is: the bytes 00 00 10 00
// give 4096.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// SQLite's log checksum over `length` bytes (a multiple of 8), continuing `s`.
void checksum(const unsigned char* data, std::size_t length, bool big_endian, std::uint32_t s[2]) {
  // Each step takes two 32-bit words, and each half of the sum feeds the other, so the order of
  // the data matters. From {0, 0}, the words 1 and 2 give {1, 3}; the words 3 and 4 then give {7,
  // 14}. Overflow wraps, as the format expects.
  for (std::size_t i = 0; i < length; i += 8) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (big_endian) {
      a = be32(data + i);
      b = be32(data + i + 4);
    } else {
      std::memcpy(&a, data + i, 4);
      std::memcpy(&b, data + i + 4, 4);
    }
    s[0] += a + s[1];
    s[1] += b + s[0];
  }
}

Result<std::string> read_file(const fs::path& path) {
  const auto fd = files::open(path, files::OpenFlags{.follow_link = true});
  if (!fd) {
    // A missing log reads as an empty one, so callers need no separate existence test.
    if (fd.error() == ENOENT) return std::string();
    return std::unexpected(
        Error::wrap(Error::from_errno(fd.error()), fmt::format("failed to open {}", path_text(path))));
  }
  auto bytes = files::read_all(fd->get());
  if (!bytes) {
    return std::unexpected(
        Error::wrap(Error::from_errno(bytes.error()), fmt::format("failed to read {}", path_text(path))));
  }
  return std::move(*bytes);
}

Status write_at(int fd, const void* data, std::size_t length, std::uint64_t offset) {
  if (auto w = files::write_all_at(fd, std::string_view(static_cast<const char*>(data), length), offset); !w) {
    return std::unexpected(Error::from_errno(w.error()));
  }
  return {};
}

}  // namespace

Result<LogScan> scan_log(const fs::path& wal) {
  auto read = read_file(wal);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& bytes = *read;
  LogScan scan;
  // An empty or missing log is a normal state: it counts as valid, with no frames.
  if (bytes.empty()) {
    scan.header_valid = true;
    return scan;
  }
  // Too short for a header, so nothing in it can be used; the scan goes back without header_valid
  // being set. This is a result, not an error, and the same holds for a bad header further down.
  if (bytes.size() < kLogHeaderSize) return scan;
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t magic = be32(d);
  const std::uint32_t page_size = be32(d + 8);
  // Clearing the lowest bit accepts both checksum variants of the magic number. The last test
  // demands a power of two: 4096 & 4095 is 0, while 5000 & 4999 is not. Checking the page size
  // here also keeps the frame arithmetic below sound.
  if ((magic & ~1u) != kLogMagic || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return scan;
  }
  scan.page_size = page_size;
  const std::size_t frame_size = kFrameHeaderSize + page_size;
  // With 4096-byte pages a frame takes 4120 bytes, so a file of 8372 bytes holds (8372 - 32) /
  // 4120 = 2 whole frames and 100 trailing bytes. Both numbers are set before the header checksum
  // is tested, so they are reported even when it fails.
  scan.frames_in_file = (bytes.size() - kLogHeaderSize) / frame_size;
  scan.trailing_bytes = (bytes.size() - kLogHeaderSize) % frame_size;

  const bool big_endian = (magic & 1) != 0;
  std::uint32_t sum[2] = {0, 0};
  // The header sum covers its first 24 bytes and then serves as the starting value for the first
  // frame, so sum must not be reset between header and frames.
  checksum(d, 24, big_endian, sum);
  if (sum[0] != be32(d + 24) || sum[1] != be32(d + 28)) return scan;
  scan.header_valid = true;

  // The salts identify the log's generation. SQLite changes them when it restarts the log from the
  // beginning, so frames left from an earlier round carry other salts and are skipped.
  const unsigned char* salts = d + 16;
  bool chain_intact = true;
  std::set<std::uint32_t> usable_pages;
  std::set<std::uint32_t> pending_pages;
  for (std::uint64_t i = 0; i < scan.frames_in_file; ++i) {
    const unsigned char* frame = d + kLogHeaderSize + i * frame_size;
    if (std::memcmp(frame + 8, salts, 8) != 0) continue;
    ++scan.current_frames;
    // Once the chain is broken no later frame can be verified, because each checksum continues the
    // previous one. Such frames are still counted, and those that end a transaction are recorded
    // as ignored commits.
    if (!chain_intact) {
      if (be32(frame + 4) != 0) ++scan.ignored_commits;
      continue;
    }
    const std::uint32_t page = be32(frame);
    // A frame's sum covers the first 8 bytes of its header, then the page data; the salts and the
    // stored sums are left out.
    checksum(frame, 8, big_endian, sum);
    checksum(frame + kFrameHeaderSize, page_size, big_endian, sum);
    // Page numbers start at 1, so 0 is treated as damage like a wrong checksum. This also lets the
    // key check compute page - 1 without wrapping.
    if (page == 0 || sum[0] != be32(frame + 16) || sum[1] != be32(frame + 20)) {
      chain_intact = false;
      if (be32(frame + 4) != 0) ++scan.ignored_commits;
      continue;
    }
    // Pages wait here until a commit frame confirms them. If frame 2 commits and frame 3 is the
    // last one without a commit, usable_frames is 2 and the page of frame 3 never enters the
    // result.
    pending_pages.insert(page);
    if (be32(frame + 4) != 0) {  // a commit frame: what came before it counts
      scan.usable_frames = i + 1;
      usable_pages.insert(pending_pages.begin(), pending_pages.end());
      pending_pages.clear();
    }
  }
  // Frames of the current generation always come first; the count of those
  // SQLite takes is a position in the file.
  if (scan.usable_frames > scan.current_frames) scan.usable_frames = scan.current_frames;
  // Coming from a set, the page numbers are sorted and free of duplicates, even if a page was
  // logged several times.
  scan.pages.assign(usable_pages.begin(), usable_pages.end());
  return scan;
}

Result<std::vector<std::uint32_t>> pages_not_under_key(const fs::path& database_path, const fs::path& wal,
                                                       const LogScan& scan, const sql::Key& key) {
  // Without committed pages there is nothing to verify, so no scratch file is made.
  if (scan.pages.empty()) return std::vector<std::uint32_t>{};
  auto log = read_file(wal);
  if (!log) return std::unexpected(std::move(log.error()));
  const std::size_t page_size = scan.page_size;
  const std::size_t frame_size = kFrameHeaderSize + page_size;
  // The log is read again here, so it may have shrunk since the scan; this test keeps the frame
  // loop inside the buffer.
  if (log->size() < kLogHeaderSize + scan.usable_frames * frame_size) {
    return fail(fmt::format("the write-ahead log {} changed while it was being checked", path_text(wal)));
  }

  // The scratch file: the database's first page (its salt, which the page
  // keys are derived with), then each page as the log's last usable frame
  // for it has it, at its own place; everything else is a hole.
  const fs::path scratch = side_file_name(fs::path(database_path.native() + "-wal"), "check", side_file_stamp());
  // Removes the scratch file on every return path, ignoring errors. It is declared before the
  // connection, so the connection is destroyed first and the file is deleted after that.
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_scratch{scratch};
  {
    auto created = files::open(scratch, files::OpenFlags{.access = files::Access::ReadWrite, .create_new = true});
    if (!created) {
      return std::unexpected(
          Error::wrap(Error::from_errno(created.error()), fmt::format("failed to create {}", path_text(scratch))));
    }
    // The descriptor lives only in this block, so it is closed before SQLite opens the scratch
    // file.
    const UniqueFd out = std::move(*created);
    std::string first(page_size, '\0');
    {
      const auto in = files::open(database_path, files::OpenFlags{.follow_link = true});
      if (!in) {
        return std::unexpected(
            Error::wrap(Error::from_errno(in.error()), fmt::format("failed to open {}", path_text(database_path))));
      }
      if (auto n = files::read_at(in->get(), first.data(), page_size, 0); !n) {
        return std::unexpected(
            Error::wrap(Error::from_errno(n.error()), fmt::format("failed to read {}", path_text(database_path))));
      }
    }
    if (auto w = write_at(out.get(), first.data(), page_size, 0); !w) {
      return std::unexpected(Error::wrap(std::move(w.error()), fmt::format("failed to write {}", path_text(scratch))));
    }
    const auto* d = reinterpret_cast<const unsigned char*>(log->data());
    std::uint32_t last_page = 1;
    // Frames are written in log order, so a later version of a page overwrites an earlier one.
    // With 4096-byte pages, page 5 lands at offset 16384. A logged page 1 also replaces the one
    // taken from the database.
    for (std::uint64_t i = 0; i < scan.usable_frames; ++i) {
      const unsigned char* frame = d + kLogHeaderSize + i * frame_size;
      const std::uint32_t page = be32(frame);
      last_page = std::max(last_page, page);
      if (auto w = write_at(out.get(), frame + kFrameHeaderSize, page_size,
                            static_cast<std::uint64_t>(page - 1) * page_size);
          !w) {
        return std::unexpected(
            Error::wrap(std::move(w.error()), fmt::format("failed to write {}", path_text(scratch))));
      }
    }
    if (auto sized = files::truncate(out.get(), static_cast<std::uint64_t>(last_page) * page_size); !sized) {
      return std::unexpected(
          Error::wrap(Error::from_errno(sized.error()), fmt::format("failed to size {}", path_text(scratch))));
    }
  }

  // SQLCipher checks every page's authentication code straight from the file,
  // without reading the schema. Holes fail too and are left out below.
  sql::ConnectionOptions options;
  options.path = scratch;
  options.create_if_missing = false;
  options.read_only = true;
  options.read_schema = false;
  auto conn = sql::Connection::open(options);
  if (!conn) {
    return std::unexpected(
        Error::wrap(conn.error().to_error(), fmt::format("failed to open {}", path_text(scratch))));
  }
  // The key comes first and the page size next, both before the first page is read, as SQLCipher
  // requires.
  if (auto keyed = sql::apply_key(conn->raw(), key); !keyed) {
    return std::unexpected(Error::wrap(keyed.error().to_error(), "failed to key the log check"));
  }
  if (auto sized = conn->execute(fmt::format("PRAGMA cipher_page_size = {}", page_size)); !sized) {
    return std::unexpected(
        Error::wrap(sized.error().to_error(), "failed to set the page size of the log check"));
  }
  // The check returns one row per problem, so no rows means that every page passed.
  auto rows = conn->query_all("PRAGMA cipher_integrity_check",
                               [](const sql::Row& row) { return row.get<std::optional<std::string>>(0); });
  if (!rows) return std::unexpected(Error::wrap(rows.error().to_error(), "failed to check the pages of the log"));
  std::vector<std::uint32_t> failed;
  const std::set<std::uint32_t> held(scan.pages.begin(), scan.pages.end());
  for (const auto& found : *rows) {
    if (!found) continue;
    const std::string& row = *found;
    unsigned page = 0;
    if (std::sscanf(row.c_str(), "HMAC verification failed for page %u", &page) == 1) {
      // Holes, and a first page that the log does not contain, can fail without saying anything
      // about the log; only pages the scan listed are reported.
      if (held.count(page) != 0) failed.push_back(page);
      continue;
    }
    // Any other message means the check itself did not work as expected, so it becomes an error
    // instead of being read as a wrong key.
    return fail(fmt::format("the pages of the log could not be checked: {}", row));
  }
  return failed;
}

// The fields have fixed width and run from year to second, so sorting stamps as text sorts them by
// time.
std::string side_file_stamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

fs::path side_file_name(const fs::path& original, std::string_view word, const std::string& stamp) {
  const std::string base = fmt::format("{}.{}-{}", original.native(), word, stamp);
  fs::path candidate(base);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as a taken name. If the
  // base name exists, "-2" is tried, then "-3" and so on.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = fs::path(fmt::format("{}-{}", base, n));
  return candidate;
}

std::vector<SetAsideFile> set_aside_log_files(const fs::path& database_path, const std::string& stamp) {
  std::vector<SetAsideFile> moved;
  // An empty log holds nothing, and its index nothing of use.
  std::error_code size_ec;
  const auto log_size = fs::file_size(fs::path(database_path.native() + std::string(kWalSuffix)), size_ec);
  // If the log is missing, empty or unreadable in size, the index file stays in place as well.
  if (size_ec || log_size == 0) return moved;
  const std::pair<std::string_view, std::string_view> files[] = {{kWalSuffix, "WAL"}, {kShmSuffix, "SHM"}};
  for (const auto& [suffix, label] : files) {
    const fs::path original(database_path.native() + std::string(suffix));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(original, ec))) continue;
    const fs::path target = side_file_name(original, "set-aside", stamp);
    fs::rename(original, target, ec);
    // A failed rename is logged and the loop goes on; the returned list holds only files that were
    // really moved.
    if (ec) {
      kLog.warn("Failed to set aside {} file: {}", label, ec.message());
      continue;
    }
    kLog.warn("Set aside {} file {} as {}", label, path_text(original), path_text(target));
    moved.push_back(SetAsideFile{original, target});
  }
  return moved;
}

std::vector<fs::path> prune_log_copies(const fs::path& database_path, files::FileOperations& files) {
  const std::string prefix = database_path.filename().string() + std::string(kWalSuffix) + ".copy-";
  std::vector<fs::path> copies;
  std::error_code ec;
  // A listing error ends the loop quietly, and pruning continues with the copies found so far. The
  // prefix includes the database's file name, so copies of other databases in the folder, and
  // files named with other words, are left alone.
  for (fs::directory_iterator it(database_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
  }
  std::vector<fs::path> removed;
  if (copies.size() <= kMaxKeptLogCopies) return removed;
  // The stamp in the name orders them: the oldest first.
  std::sort(copies.begin(), copies.end());
  // Keeps only the surplus at the front of the sorted list, which is what gets deleted: with a
  // limit of 3 and five copies, the two oldest.
  copies.resize(copies.size() - kMaxKeptLogCopies);
  for (const fs::path& old : copies) {
    // A copy of a plaintext log is plaintext: overwritten, then deleted.
    wipe_file(old, files);
    kLog.warn("Removed the copy {} of an earlier write-ahead log: at most {} copies are kept", path_text(old),
              kMaxKeptLogCopies);
    removed.push_back(old);
  }
  return removed;
}

std::string describe_set_aside(const std::vector<SetAsideFile>& moved) {
  std::string out;
  for (const auto& f : moved) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} as {}", path_text(f.original.filename()), path_text(f.moved_to));
  }
  return out;
}

// Returns no value, and creates no file, when the log is missing or empty. The original log is
// only read, never changed.
Result<std::optional<StartLogCopy>> copy_start_log(const fs::path& database_path, files::FileOperations& files) {
  const fs::path wal(database_path.native() + std::string(kWalSuffix));
  const auto size = files::file_size(wal);
  if (!size) {
    if (size.error() == ENOENT) return std::nullopt;
    return std::unexpected(Error::wrap(Error::from_errno(size.error()),
                                       fmt::format("failed to look at the write-ahead log {}", path_text(wal))));
  }
  if (*size == 0) return std::nullopt;

  const fs::path copy = side_file_name(wal, "copy", side_file_stamp());
  if (auto copied = files.copy(wal, copy); !copied) {
    (void)files.remove(copy);
    if (is_disk_full(copied.error())) {
      return std::unexpected(Error::wrap(
          std::move(copied.error()),
          disk_full_text("the write-ahead log found at start could not be copied aside",
                         database_path.parent_path(), static_cast<std::uintmax_t>(*size)),
          ErrorKind::Io));
    }
    return std::unexpected(Error::wrap(std::move(copied.error()),
                                       fmt::format("failed to copy the write-ahead log {} aside", path_text(wal))));
  }
  // The copy is scanned, not the original, so the result describes exactly the bytes that were
  // kept. If the scan fails, the copy stays on disk.
  auto scan = scan_log(copy);
  if (!scan) return std::unexpected(std::move(scan.error()));
  kLog.info("Copied the write-ahead log found at start ({} bytes, {} frame(s)) to {}", *size,
            scan->frames_in_file, path_text(copy));
  return StartLogCopy{wal, copy, std::move(*scan)};
}

// Recognizes a full disk whether SQLite or the operating system reported it; an exhausted user
// quota counts too.
bool is_disk_full(const Error& error) {
  if (auto codes = error.sqlite_codes(); codes && codes->primary == sql::codes::full) return true;
  const int os = error.os_error();
  return os == ENOSPC || os == EDQUOT;
}

std::string disk_full_text(std::string_view what, const fs::path& folder, std::optional<std::uintmax_t> needed) {
  if (needed) {
    return fmt::format("the disk is full: {} in {} (it needs about {} bytes free)", what, path_text(folder), *needed);
  }
  return fmt::format("the disk is full: {} in {}", what, path_text(folder));
}

}  // namespace pelko::database
