/*
 * Replaces an installed folder with the contents of a downloaded package in one step.
 * install_package clears leftovers, makes a stage folder beside the installation, and runs unpack,
 * check_unpacked and flush_tree on it in that order. Until the swap, a failure discards the stage
 * and leaves the installation as it was. The swap exchanges the two folders, after which the stage
 * holds the old version and is deleted. installed_release reads the version from a folder's
 * release file, here to confirm that the package is the one offered.
 */
#include "platform/framework/plugins/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/framework/plugins/release_feed.hpp"

namespace pelko::framework::plugins {
namespace {

namespace fs = std::filesystem;
const log::Logger logger("app_lib::platform::framework::updater");

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The message belongs to the archive object, so call this before that object is freed. Only
// positive codes are system error numbers; libarchive also uses a negative one for its own errors.
Error archive_error(archive* a, std::string what) {
  const char* text = archive_error_string(a);
  Error e(text != nullptr ? text : "unknown archive error", ErrorKind::Io);
  if (const int code = archive_errno(a); code > 0) e.with_os_error(code);
  return Error::wrap(std::move(e), std::move(what));
}

// For /opt/app this gives ".app-update-". Creating and cleaning up stages both rely on it. The
// folder must come without a trailing slash, or filename() would be empty.
std::string stage_prefix(const fs::path& folder) { return "." + folder.filename().string() + "-update-"; }

// What an update that did not finish left beside the installation (its
// unpacked copy, its download), except the package being installed.
void remove_stale_stages(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  const auto prefix = stage_prefix(folder);
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec)) {
    // The package is recognised by its path as spelled, so it must be given under the same parent
    // path as the folder to be kept.
    if (!entry.path().filename().string().starts_with(prefix) || entry.path() == keep) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    if (rm) logger.warn("Could not remove a folder an earlier update left: {}", rm.message());
  }
}

// "pelko/..." with no step out of it; nullopt for anything else.
std::optional<fs::path> member_path(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  // The first component must equal kPackageFolder as a whole; a longer name that merely begins
  // with it is refused. Leading "./" and trailing slashes are dropped first, since a trailing
  // slash would add an empty last component. The package folder itself passes, while a bare "./"
  // becomes empty and is refused.
  std::string_view name(raw);
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  const fs::path path(name);
  if (path.empty() || path.is_absolute()) return std::nullopt;
  auto it = path.begin();
  if (*it != kPackageFolder) return std::nullopt;
  for (const auto& part : path) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  return path;
}

Error too_large(std::uint64_t limit) {
  return Error(fmt::format("the package unpacks to more than the {} bytes a package may hold", limit),
               ErrorKind::InvalidData);
}

Status unpack(const fs::path& archive_path, const fs::path& stage, std::uint64_t max_bytes) {
  // Stays at or below max_bytes, which keeps the unsigned subtractions from it below from wrapping
  // around.
  std::uint64_t total = 0;  // what the files written so far hold
  // Folders and empty files hold no bytes but each takes an inode.
  constexpr std::size_t kMaxEntries = 100'000;
  std::size_t entries = 0;
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory while opening the package", ErrorKind::Io);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are written at absolute paths below the stage (member_path has
  // checked each name), which has no link on its way (it is canonical).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(archive_error(in.get(), "cannot open the package"));
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_error(in.get(), "cannot read the package"));
    if (++entries > kMaxEntries) {
      return failf(ErrorKind::InvalidData, "the package holds more than {} entries", kMaxEntries);
    }
    const char* raw = archive_entry_pathname(entry);
    auto path = member_path(raw);
    if (!path) {
      return failf(ErrorKind::InvalidData, "the package holds an entry outside its folder: {}", raw ? raw : "");
    }
    const auto type = archive_entry_filetype(entry);
    // Links, devices and the like are refused. A hard link can carry the type of a regular file,
    // so it needs its own test.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      return failf(ErrorKind::InvalidData, "the package entry {} is neither a file nor a folder", path->string());
    }
    // Refuses an oversized file before anything of it is written. With a limit of 100 and 70
    // already used, a stated size of 30 passes and 31 fails. The size may be missing, so the
    // blocks are counted as well.
    if (type == AE_IFREG && archive_entry_size_is_set(entry) &&
        (archive_entry_size(entry) < 0 || static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes - total)) {
      return fail(too_large(max_bytes));
    }
    // No set-user-id bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (stage / *path).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(archive_error(out.get(), "cannot unpack " + path->string()));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // Counted to the end of the furthest block, holes included: a header
      // that understates its size gains nothing.
      std::uint64_t entry_bytes = 0;
      const std::uint64_t before = total;
      while (true) {
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return fail(archive_error(in.get(), "cannot read " + path->string() + " from the package"));
        if (offset < 0) return fail(archive_error(in.get(), "cannot read " + path->string() + " from the package"));
        // With a limit of 100 and 40 used before, a block of 8 bytes at offset 50 makes
        // entry_bytes 58 and total 98. A further byte at offset 60 makes 61, more than the 60
        // left, and is refused before it is written. The negative offset is ruled out first
        // because the cast would make it huge.
        entry_bytes = std::max(entry_bytes, static_cast<std::uint64_t>(offset) + size);
        if (entry_bytes > max_bytes - before) return fail(too_large(max_bytes));
        total = before + entry_bytes;
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(archive_error(out.get(), "cannot write " + path->string()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(archive_error(out.get(), "cannot finish " + path->string()));
    }
  }
  // Closing applies folder permissions and times that libarchive holds back until the end. It is
  // called explicitly because the deleter would lose its error.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(archive_error(out.get(), "cannot finish unpacking"));
  return {};
}

// Every file, then every folder from the deepest up, is on the disk before
// the swap makes the copy the installation.
Status flush_tree(const fs::path& root, files::FileOperations& ops) {
  // The walk lists a parent before its children, so the reverse order syncs root, a, a/b as a/b,
  // a, root.
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) {
      folders.push_back(it->path());
    } else if (auto s = ops.sync(it->path()); !s) {
      return s;
    }
  }
  // An error also ends the loop, so without this check a partly listed tree would count as
  // flushed.
  if (ec) return fail(Error::wrap(Error::from_errno(ec.value()), "cannot list the unpacked package"));
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (auto s = ops.sync(*it); !s) return s;
  }
  return {};
}

Status check_unpacked(const fs::path& unpacked, std::string_view version) {
  struct stat st {};
  const auto program = unpacked / kProgramName;
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail("the package holds no program", ErrorKind::InvalidData);
  }
  auto release = installed_release(unpacked);
  if (!release) return std::unexpected(release.error());
  if (!*release) return fail("the package holds no release file", ErrorKind::InvalidData);
  // Equality is by precedence, so "v1.2.0" or "1.2.0+5" matches "1.2.0". If either text is not a
  // version, the result is nullopt, which differs from 0, and the package is refused.
  if (compare_versions(**release, version) != 0) {
    return failf(ErrorKind::InvalidData, "the package is version {}, not the offered {}", **release, version);
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> installed_release(const fs::path& folder) {
  std::error_code ec;
  const auto file = folder / kReleaseFile;
  // A missing file is a success with an empty value, which the caller must tell apart from an
  // error. If the existence check itself fails, opening the file is left to report the reason.
  if (!fs::exists(file, ec) && !ec) return std::optional<std::string>();
  std::ifstream in(file);
  if (!in) return fail(Error::wrap(Error::from_errno(errno != 0 ? errno : EIO), "cannot read the release file"));
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
    return fail("the release file names no version", ErrorKind::InvalidData);
  }
  return std::optional<std::string>(doc["version"].get<std::string>());
}

Status install_package(const fs::path& archive, const fs::path& folder, std::string_view version,
                       files::FileOperations& ops, std::uint64_t max_unpacked_bytes) {
  remove_stale_stages(folder, archive);
  // The stage shares the installation's parent because a rename cannot cross file systems. mkdtemp
  // replaces the six X characters in place, hence the writable string.
  std::string pattern = (folder.parent_path() / (stage_prefix(folder) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(Error::wrap(Error::from_errno(errno), "cannot make a folder beside the installation"));
  }
  std::error_code canonical_error;
  // unpack refuses symbolic links on the way to its target, so links in the parent path are
  // resolved here.
  fs::path stage = fs::canonical(pattern, canonical_error);
  if (canonical_error) stage = pattern;
  const fs::path unpacked = stage / kPackageFolder;
  auto discard = [&stage] {
    std::error_code ec;
    fs::remove_all(stage, ec);
    if (ec) logger.warn("Could not remove the update's folder: {}", ec.message());
  };

  Status prepared = unpack(archive, stage, max_unpacked_bytes);
  if (prepared) prepared = check_unpacked(unpacked, version);
  if (prepared) prepared = flush_tree(unpacked, ops);
  if (!prepared) {
    discard();
    return prepared;
  }
  // The exchange is atomic and needs both paths to exist, so the installation's path names a
  // complete version throughout. errno is saved first because discard may overwrite it.
  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    discard();
    return fail(Error::wrap(Error::from_errno(err), "cannot swap the new version in"));
  }
  logger.log(log::Level::Info, "Installed an update", {{"version", std::string(version)}});
  // The new version is already in place, so a failed flush is only a warning; reporting an error
  // would suggest that the old one still stands.
  if (auto s = ops.sync(folder.parent_path()); !s) {
    logger.warn("Could not flush the installation's folder: {}", s.error().long_form());
  }
  // The old version now sits in the stage. The running program keeps its open
  // files; its path now names the new one.
  discard();
  return {};
}

}  // namespace pelko::framework::plugins
