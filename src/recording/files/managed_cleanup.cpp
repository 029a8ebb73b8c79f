// Clean-up of a validated recording folder: the ownership marker decides who
// may clean it up; then the managed entries go, each file zeroed before it is
// unlinked, links unlinked without being followed, everything else kept.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "recording/files/managed_folders.hpp"
#include "recording/files/managed_fs.hpp"
#include "platform/base/log.hpp"
#include "platform/files/file_operations.hpp"
#include "platform/files/open.hpp"

namespace pelko::recording {

namespace fs = std::filesystem;

namespace {

const pelko::log::Logger& logger() {
  static const pelko::log::Logger log("app_lib::audio::managed_folders");
  return log;
}

// Decides from the workspace_id in metadata.json whether this workspace may go on. A missing
// marker, or one whose key is absent or null, is accepted for LOCAL_WORKSPACE_ID alone. A named
// owner must equal workspace_id exactly, and that holds for the local workspace too.
Status check_ownership(const ValidatedFolder& v, std::string_view workspace_id) {
  const bool local = workspace_id == LOCAL_WORKSPACE_ID;
  const std::string marker = (v.canonical / "metadata.json").native();

  files::FileInfo meta;
  // ENOENT is kept apart from other errors because just a truly absent marker may count as "no
  // owner"; one that cannot be examined stops the clean-up even for the local workspace.
  if (int err = files::stat_at(v.folder.get(), "metadata.json", meta); err == ENOENT) {
    if (local) return {};
    return fail("recording folder has no workspace ownership marker", ErrorKind::InvalidData);
  } else if (err != 0) {
    return fail(os_error(err, fmt::format("read recording ownership marker metadata: {}", marker)));
  }
  if (!files::is_regular(meta)) {
    return fail("recording ownership marker must be a regular file", ErrorKind::InvalidData);
  }

  const std::string read_context = fmt::format("read recording ownership marker: {}", marker);
  // The name may have come to mean something else since stat_at. With non_blocking, a pipe put
  // there does not make the open wait for a writer, and the checks on the descriptor below judge
  // what was really opened.
  auto fd = files::open_at(v.folder.get(), "metadata.json", files::OpenFlags{.non_blocking = true});
  if (!fd) return fail(os_error(fd.error(), read_context));
  files::FileInfo opened;
  if (int err = files::stat_fd(fd->get(), opened); err != 0) return fail(os_error(err, read_context));
  if (!files::is_regular(opened) || !files::same_mount(opened, v.meta)) {
    return fail("recording ownership marker must be a regular file", ErrorKind::InvalidData);
  }
  auto text = files::read_all(fd->get());
  if (!text) return fail(os_error(text.error(), read_context));

  // Only workspace_id matters; a second workspace_id key is as malformed as a
  // value that is neither a string nor null.
  int workspace_keys = 0;
  nlohmann::json doc;
  std::string parse_error;
  try {
    // The parser keeps one value for a repeated key, so duplicates have to be counted while it
    // reads. Depth 1 is the outermost object: {"a":{"workspace_id":"x"},"workspace_id":"y"} counts
    // one key, since the inner one is at depth 2. Returning true keeps every value in the
    // document.
    doc = nlohmann::json::parse(
        *text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "workspace_id") {
            ++workspace_keys;
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    parse_error = e.what();
  }
  // Stays empty when the key is absent or null, which is later treated like a folder without a
  // marker.
  std::optional<std::string> owner;
  if (parse_error.empty()) {
    if (!doc.is_object()) {
      parse_error = fmt::format("expected an object, found {}", doc.type_name());
    } else if (workspace_keys > 1) {
      parse_error = "duplicate field `workspace_id`";
    } else if (auto it = doc.find("workspace_id"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) {
        parse_error = fmt::format("workspace_id must be a string, found {}", it->type_name());
      } else {
        owner = it->get<std::string>();
      }
    }
  }
  // A marker that cannot be understood is refused for every workspace, the local one included,
  // rather than being read as having no owner.
  if (!parse_error.empty()) {
    return fail(Error::wrap(Error(parse_error, ErrorKind::InvalidData),
                            fmt::format("parse recording ownership marker: {}", marker)));
  }

  if (!owner) {
    if (local) return {};
    return fail("legacy recording folder is restricted to the local workspace", ErrorKind::InvalidData);
  }
  if (*owner != workspace_id) return fail("recording folder belongs to a different workspace", ErrorKind::InvalidData);
  return {};
}

// What is_link_like accepts may be a folder as well as a file, and unlinking does not work on a
// folder, so folder removal is the second attempt. Neither attempt opens the entry or looks behind
// it. If both fail, the message carries both causes, as either may be the telling one.
Status unlink_link(int dir, const std::string& name, const fs::path& path) {
  auto as_file = files::unlink_at(dir, name);
  if (as_file) return {};
  auto as_folder = files::remove_folder_at(dir, name);
  if (as_folder) return {};
  return failf(ErrorKind::Io, "could not unlink symlink {} (file: {}; directory: {})", path.native(),
               std::strerror(as_file.error()), std::strerror(as_folder.error()));
}

// Zeroes a regular file in place and unlinks it. The file is opened without
// following a link; a file on another mount than `mount` (a bind mount) or
// one with more than one name is refused, so nothing outside is written.
Status overwrite_and_unlink(int dir, const std::string& name, const fs::path& path, const files::FileInfo& mount) {
  const std::string& p = path.native();
  files::FileInfo meta;
  // This first look keeps pipes, devices and folders from being opened for writing at all. Its
  // result is not relied on afterwards, because the name can change before the open.
  if (int err = files::stat_at(dir, name.c_str(), meta); err != 0) {
    return fail(os_error(err, fmt::format("read managed artifact metadata: {}", p)));
  }
  if (!files::is_regular(meta)) return failf(ErrorKind::InvalidData, "managed artifact is not a regular file: {}", p);

  auto opened_fd = files::open_at(dir, name, files::OpenFlags{.access = files::Access::Write, .non_blocking = true});
  if (!opened_fd) return fail(os_error(opened_fd.error(), fmt::format("open managed artifact for overwrite: {}", p)));
  Fd fd = std::move(*opened_fd);
  // From here on the type, mount, link count and size come from the open descriptor, so they
  // describe the very file that gets written.
  files::FileInfo opened;
  if (int err = files::stat_fd(fd.get(), opened); err != 0) {
    return fail(os_error(err, fmt::format("read opened managed artifact metadata: {}", p)));
  }
  if (!files::is_regular(opened) || !files::same_mount(opened, mount) || opened.mount_root) {
    return failf(ErrorKind::InvalidData, "opened managed artifact is a reparse point; refusing overwrite: {}", p);
  }
  // Hard links share their data, so zeroing would also destroy the content seen under the other
  // name. A count of 0 is refused too: the file has then lost its name since it was opened.
  if (opened.links != 1) {
    return failf(ErrorKind::InvalidData, "managed artifact has {} hard links; refusing overwrite: {}", opened.links, p);
  }

  // The order matters: zeros, sync, truncate, sync, unlink. Without the first sync, truncation
  // could discard zeros still waiting in the cache before they reached the disk. A failure at any
  // step returns before the unlink, so the file keeps its name and the caller learns of it.
  if (auto r = files::rewind(fd.get()); !r) {
    return fail(os_error(r.error(), fmt::format("seek managed artifact: {}", p)));
  }
  if (int err = files::write_zeros(fd.get(), opened.size); err != 0) {
    return fail(os_error(err, fmt::format("overwrite managed artifact: {}", p)));
  }
  if (auto r = files::sync(fd.get()); !r) {
    return fail(os_error(r.error(), fmt::format("sync managed artifact overwrite: {}", p)));
  }
  if (auto r = files::truncate(fd.get(), 0); !r) {
    return fail(os_error(r.error(), fmt::format("truncate managed artifact: {}", p)));
  }
  if (auto r = files::sync(fd.get()); !r) {
    return fail(os_error(r.error(), fmt::format("sync managed artifact truncation: {}", p)));
  }
  fd.reset();
  if (auto r = files::unlink_at(dir, name); !r) {
    return fail(os_error(r.error(), fmt::format("unlink managed artifact: {}", p)));
  }
  return {};
}

// A link of any kind: a symbolic link, or anything whose mount differs from
// the recording folder's (a mount point, a bind-mounted file).
bool is_link_like(const files::FileInfo& entry, const files::FileInfo& mount) {
  return files::is_symlink(entry) || entry.mount_root || !files::same_mount(entry, mount);
}

// Opens a sub-folder found by stat_at as a directory, refusing a change of
// object or of mount since it was looked at.
Result<Fd> open_subdir(int dir, const std::string& name, const files::FileInfo& seen, const files::FileInfo& mount,
                       const std::string& context) {
  auto fd = files::open_at(dir, name, files::OpenFlags{.folder = true});
  if (!fd) return fail(os_error(fd.error(), context));
  files::FileInfo opened;
  if (int err = files::stat_fd(fd->get(), opened); err != 0) return fail(os_error(err, context));
  // same_object ties the handle to the entry the caller classified; otherwise a folder moved in
  // under that name in between would be emptied in its place.
  if (!files::same_object(opened, seen) || !files::same_mount(opened, mount)) {
    return fail(Error::wrap(Error("the folder changed while it was being read", ErrorKind::Io), context));
  }
  return std::move(*fd);
}

// Empties dir depth first, with no name filter: whatever lies below .checkpoints is removed and
// nothing counts as retained. The folder itself is left to the caller, which holds the parent
// handle needed to remove it. For a tree holding a.mp4 and sub/b.mp4 this adds 2 files and 1
// directory, and clean_up then adds 1 for .checkpoints. The first error ends the whole walk, and
// earlier removals are not undone.
Status remove_checkpoint_tree(int dir, const fs::path& path, const files::FileInfo& mount,
                              ManagedArtifactReport& report) {
  auto names = files::list_names(dir);
  if (!names) return fail(os_error(names.error(), "read checkpoint entry"));
  for (const std::string& name : *names) {
    const fs::path entry_path = path / name;
    files::FileInfo meta;
    if (int err = files::stat_at(dir, name.c_str(), meta); err == ENOENT) {
      continue;
    } else if (err != 0) {
      return fail(os_error(err, fmt::format("read checkpoint entry metadata: {}", entry_path.native())));
    }
    // This test has to come before is_dir: a mount point is a directory too, and descending into
    // it would empty another file system.
    if (is_link_like(meta, mount)) {
      if (auto st = unlink_link(dir, name, entry_path); !st) return st;
      ++report.managed_files_removed;
    } else if (files::is_dir(meta)) {
      auto sub = open_subdir(dir, name, meta, mount,
                             fmt::format("read checkpoint directory: {}", entry_path.native()));
      if (!sub) return fail(std::move(sub.error()));
      if (auto st = remove_checkpoint_tree(sub->get(), entry_path, mount, report); !st) return st;
      sub->reset();
      if (auto r = files::remove_folder_at(dir, name); !r) {
        return fail(os_error(r.error(), fmt::format("remove checkpoint directory: {}", entry_path.native())));
      }
      ++report.managed_directories_removed;
    } else {
      // Pipes, sockets and devices also arrive here; overwrite_and_unlink refuses them, which ends
      // the clean-up with an error.
      if (auto st = overwrite_and_unlink(dir, name, entry_path, mount); !st) return st;
      ++report.managed_files_removed;
    }
  }
  return {};
}

// Sorts each direct entry of the folder into removed or retained, and removes the folder itself if
// nothing was retained. An error returns at once without the report, although entries handled
// before it are already gone.
Result<ManagedArtifactReport> clean_up(const ValidatedFolder& v) {
  ManagedArtifactReport report;
  const files::FileInfo& mount = v.meta;
  const std::string& canonical = v.canonical.native();

  // Opening "." relative to v.folder gives a handle fit for listing on the same folder that was
  // validated. Opening the path again could reach a different one.
  auto opened_dir = files::open_at(v.folder.get(), ".", files::OpenFlags{.folder = true, .follow_link = true});
  if (!opened_dir) return fail(os_error(opened_dir.error(), fmt::format("read recording folder: {}", canonical)));
  Fd dir = std::move(*opened_dir);
  auto names = files::list_names(dir.get());
  if (!names) return fail(os_error(names.error(), "read recording-folder entry"));

  for (const std::string& name : *names) {
    const fs::path entry_path = v.canonical / name;
    files::FileInfo meta;
    if (int err = files::stat_at(dir.get(), name.c_str(), meta); err == ENOENT) {
      continue;  // gone since the listing
    } else if (err != 0) {
      return fail(os_error(err, fmt::format("read recording entry metadata: {}", entry_path.native())));
    }
    // Needs its own flag because is_managed_artifact_name turns this name down: its only dot is
    // the leading one. The comparison is exact, so ".Checkpoints" is retained.
    const bool checkpoints = name == ".checkpoints";
    const bool managed = is_managed_artifact_name(name);
    if (is_link_like(meta, mount)) {
      if (managed || checkpoints) {
        if (auto st = unlink_link(dir.get(), name, entry_path); !st) return fail(std::move(st.error()));
        ++report.managed_files_removed;
      } else {
        // A link under any other name is the user's own and stays, which also keeps the recording
        // folder.
        ++report.retained_user_entries;
      }
    } else if (files::is_dir(meta) && checkpoints) {
      auto sub = open_subdir(dir.get(), name, meta, mount,
                             fmt::format("read checkpoint directory: {}", entry_path.native()));
      if (!sub) return fail(std::move(sub.error()));
      if (auto st = remove_checkpoint_tree(sub->get(), entry_path, mount, report); !st) {
        return fail(std::move(st.error()));
      }
      sub->reset();
      if (auto r = files::remove_folder_at(dir.get(), name); !r) {
        return fail(os_error(r.error(), fmt::format("remove checkpoint root: {}", entry_path.native())));
      }
      ++report.managed_directories_removed;
    } else if (!files::is_dir(meta) && managed) {
      // Name and kind must both fit. A directory called audio.mp4 and a plain file called
      // .checkpoints both fall through to the last branch and are retained.
      if (auto st = overwrite_and_unlink(dir.get(), name, entry_path, mount); !st) return fail(std::move(st.error()));
      ++report.managed_files_removed;
    } else {
      ++report.retained_user_entries;
    }
  }

  // A single retained entry, say notes.txt, is enough to keep the folder.
  if (report.retained_user_entries == 0) {
    dir.reset();
    const std::string context = fmt::format("remove empty recording folder: {}", canonical);
    files::FileInfo now;
    // Removal goes by name in the parent, so the name is looked up again and compared with the
    // validated folder. A different folder now standing there is left alone.
    if (int err = files::stat_at(v.parent.get(), v.name.c_str(), now); err != 0) return fail(os_error(err, context));
    if (!files::same_object(now, v.meta)) {
      return fail(Error::wrap(Error("the folder was replaced while it was being cleaned up", ErrorKind::Io), context));
    }
    if (auto r = files::remove_folder_at(v.parent.get(), v.name); !r) return fail(os_error(r.error(), context));
    ++report.managed_directories_removed;
  }
  return report;
}

}  // namespace

// Validation comes first, then ownership, then removal, and the handles in the validated result
// carry the same folder through the last two steps. A folder whose lookup fails gives a report of
// zeros instead of an error, so repeating the call after a complete removal succeeds.
Result<ManagedArtifactReport> remove_managed_recording_artifacts(const fs::path& folder,
                                                                 const std::vector<fs::path>& roots,
                                                                 std::string_view workspace_id) {
  files::FileInfo meta;
  if (files::stat_path(folder, meta) != 0) return ManagedArtifactReport{};

  auto validated = validate_recording_folder(folder, roots);
  if (!validated) return fail(std::move(validated.error()));
  if (auto owned = check_ownership(*validated, workspace_id); !owned) return fail(std::move(owned.error()));

  auto report = clean_up(*validated);
  if (report) {
    logger().log(pelko::log::Level::Debug, "Removed managed recording artifacts",
                 {{"managed_files_removed", report->managed_files_removed},
                  {"managed_directories_removed", report->managed_directories_removed},
                  {"retained_user_entries", report->retained_user_entries}});
  }
  return report;
}

// The context's tenant_id serves as the workspace id that is compared with the marker.
Result<ManagedArtifactReport> remove_managed_recording_artifacts(const fs::path& folder,
                                                                 const std::vector<fs::path>& roots,
                                                                 AuthContext context) {
  return remove_managed_recording_artifacts(folder, roots, std::string_view(context.tenant_id));
}

}  // namespace pelko::recording
