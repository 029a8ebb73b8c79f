#pragma once
// The write-ahead log found beside an existing database at start.
//
// A log left behind by a process that ended without its exit clean-up holds
// committed transactions that exist nowhere else. Before the first open, the
// open copies it aside (so that nothing SQLite declines to take from it is
// lost when the log is checkpointed and truncated) and, for a keyed database,
// checks that every page it holds decrypts under the database's key (a log
// written under another key would otherwise be checkpointed into the main
// file as pages nothing can read).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/manager.hpp"
#include "platform/base/result.hpp"
#include "platform/files/file_operations.hpp"
#include "platform/sql/key.hpp"

namespace pelko::database {

// What a write-ahead log holds, read the way SQLite reads it when it rebuilds
// the log's index: the header, then frames while their salts match the
// header's and their running checksum holds, up to the last commit frame.
struct LogScan {
  bool header_valid = false;
  std::uint32_t page_size = 0;
  // Whole frames in the file.
  std::uint64_t frames_in_file = 0;
  // Bytes after the last whole frame: a file cut short in the middle of a
  // frame (a kill in the middle of a write, or a log truncated afterwards).
  std::uint64_t trailing_bytes = 0;
  // Frames of the log's current generation (salts as in the header): what the
  // last writer wrote since the log was last reset. Frames with other salts
  // are older ones, checkpointed before the reset.
  std::uint64_t current_frames = 0;
  // The frames SQLite takes: the valid frames up to the last commit frame.
  std::uint64_t usable_frames = 0;
  // The page numbers of the usable frames, each once, in ascending order.
  std::vector<std::uint32_t> pages;

  // Commit frames of the current generation past the usable ones: each ends
  // a transaction that was committed but that SQLite will not take (a damaged
  // frame before it ends the log for SQLite).
  std::uint64_t ignored_commits = 0;

  // Whether SQLite leaves any frame of the current generation unread (a
  // damaged frame ends the log for it, and an unfinished transaction is
  // dropped), or the whole log when its header is not valid.
  bool ignores_frames() const { return !header_valid || usable_frames < current_frames; }
  // Whether what SQLite leaves unread holds a committed transaction. Frames
  // of a transaction that a kill cut short were never committed: dropping
  // them loses nothing anyone was told was saved.
  bool ignores_commits() const { return !header_valid || ignored_commits > 0; }
  // Whether SQLite drops anything the file holds: frames it leaves unread,
  // or part of a frame at its end. A log truncated after the fact loses the
  // commit frame of its last transaction, which then looks exactly like a
  // transaction that was never committed: the file alone cannot tell which
  // it was, so whatever is dropped may have been saved.
  bool drops_anything() const { return ignores_frames() || trailing_bytes != 0; }
};

// Reads the log at `wal`. An empty or missing file is a valid empty scan.
Result<LogScan> scan_log(const std::filesystem::path& wal);

// The pages of the log's usable frames that do not decrypt under `key`, each
// checked by SQLCipher's own page authentication on a private scratch copy of
// the database's first page and those frames: the database file and its log
// are only read.
Result<std::vector<std::uint32_t>> pages_not_under_key(const std::filesystem::path& database_path,
                                                       const std::filesystem::path& wal, const LogScan& scan,
                                                       const sql::Key& key);

// The time stamp of files set aside or copied aside now: "20260702T101530Z".
std::string side_file_stamp();

// "<original>.<word>-<stamp>", with "-2", "-3", ... when that name is taken.
std::filesystem::path side_file_name(const std::filesystem::path& original, std::string_view word,
                                     const std::string& stamp);

// At most this many copies of a log found at start are kept beside the
// database; when one more is kept, the oldest go.
inline constexpr std::size_t kMaxKeptLogCopies = 5;

// Removes the oldest "<db>-wal.copy-*" files beyond kMaxKeptLogCopies
// (oldest by the stamp in their names), logging each; the files removed.
std::vector<std::filesystem::path> prune_log_copies(const std::filesystem::path& database_path,
                                                    files::FileOperations& files);

// Moves the database's log and its index aside under one stamp
// ("<db>-wal.set-aside-<stamp>"), logging each, when the log is there and not
// empty; the files moved.
std::vector<SetAsideFile> set_aside_log_files(const std::filesystem::path& database_path, const std::string& stamp);

// "pelko.sqlite-wal as <path>, pelko.sqlite-shm as <path>".
std::string describe_set_aside(const std::vector<SetAsideFile>& moved);

// A copy of the log found at start.
struct StartLogCopy {
  std::filesystem::path log;
  std::filesystem::path copy;  // "<db>-wal.copy-<stamp>", readable by the user only
  LogScan scan;
};

// Copies a non-empty log of `database_path` aside; none when there is no log
// or it is empty. A copy that cannot be made is an error (nothing else is
// touched); a full disk says so, with the folder and the room needed.
Result<std::optional<StartLogCopy>> copy_start_log(const std::filesystem::path& database_path,
                                                   files::FileOperations& files);

// Whether an errno, or an error's SQLite codes and system errno, mean a full
// disk (or a full quota).
bool is_disk_full(const Error& error);

// "the disk is full: <what> in <folder>" and, when `needed` is known,
// " (it needs about N bytes free)".
std::string disk_full_text(std::string_view what, const std::filesystem::path& folder,
                           std::optional<std::uintmax_t> needed);

}  // namespace pelko::database
