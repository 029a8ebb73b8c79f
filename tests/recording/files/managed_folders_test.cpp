// Managed recording folders on real files: which folders are trusted, what a
// clean-up removes and keeps, and that no link or extra hard link is ever
// written through.

#include "recording/files/managed_folders.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

namespace pelko::recording {
namespace {

namespace fs = std::filesystem;

// The fatal assertion only returns from this helper, so the failure is recorded against the test
// while the caller's own body carries on.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file that can't be opened gives an empty string, so comparing with expected non-empty content
// also catches a file that was deleted.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks about the name itself, not about what a link points to, so a dangling link counts as
// present. Errors other than "not found" count as present too, which keeps an unreadable path from
// passing for a removed one.
bool exists_nofollow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class ManagedFolderTest : public ::testing::Test {
 protected:
  // The root and the outside area are siblings under one temporary base. They therefore share a
  // file system, which the hard link tests need, and a single removal of the base clears both.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelko-managed-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string must be writable and base_ may
    // only be taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "pelko-recordings";
    workspace_ = root_ / "workspace-6c6f63616c";
    folder_ = workspace_ / "Weekly_sync_2024-05-01_10-00";
    outside_ = base_ / "outside";
    fs::create_directories(folder_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);  // never follows links
  }

  // Runs the clean-up on the fixture's folder with root_ as the single root. A test that writes no
  // marker depends on the default workspace, because an unmarked folder is open to "local" alone.
  Result<ManagedArtifactReport> clean(std::string_view workspace = "local") {
    return remove_managed_recording_artifacts(folder_, {root_}, workspace);
  }
  void write_marker(const std::string& json) { write_file(folder_ / "metadata.json", json); }

  fs::path base_, root_, workspace_, folder_, outside_;
};

// ---- validation ----

TEST_F(ManagedFolderTest, AcceptsFolderInsideRootWithItsCanonicalPath) {
  auto plain = validate_managed_recording_folder(folder_, {root_});
  ASSERT_TRUE(plain) << plain.error().long_form();
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a link.
  EXPECT_EQ(*plain, fs::canonical(folder_));

  // "." components and doubled separators are plain spelling, and a later root
  // accepts what an earlier one does not.
  const fs::path spelled = fs::path(workspace_.native() + "/.//" + folder_.filename().native());
  // outside_ comes first and doesn't contain the folder, so this passes only if the search goes on
  // to the next root.
  auto second = validate_managed_recording_folder(spelled, {outside_, root_});
  ASSERT_TRUE(second) << second.error().long_form();
  EXPECT_EQ(*second, fs::canonical(folder_));

  // Links above the root are the root's own business; the result is canonical.
  fs::create_directory_symlink(base_, base_.parent_path() / (base_.filename().native() + "-alias"));
  // The alias sits next to base_, so the link is a component above the root. The refusal table
  // below has the opposite case, where the last component of the root is the link.
  const fs::path alias = base_.parent_path() / (base_.filename().native() + "-alias");
  auto through_alias = validate_managed_recording_folder(
      alias / "pelko-recordings" / workspace_.filename() / folder_.filename(), {alias / "pelko-recordings"});
  // The alias lies outside base_, where the teardown doesn't reach. It has to go before the
  // assertion below, which would leave the test early on failure; remove() deletes the link and
  // not its target.
  fs::remove(alias);
  ASSERT_TRUE(through_alias) << through_alias.error().long_form();
  EXPECT_EQ(*through_alias, fs::canonical(folder_));
}

TEST_F(ManagedFolderTest, RefusesUntrustedFolders) {
  // Which text appears tells where the problem is: this one covers the way from a root down to the
  // folder, the next one the folder's own last component.
  const std::string outside_text = "recording folder is outside the managed Pelko recording root or contains a link";
  const std::string link_text = "recording folder must be a real directory, not a link or file";

  write_file(workspace_ / "notes.txt", "x");
  // These links lead to places that are valid in themselves, so a refusal can only come from the
  // link on the way and not from where it ends.
  fs::create_directory_symlink(folder_, workspace_ / "linked_meeting");
  fs::create_directory_symlink(workspace_, root_ / "linked_workspace");
  fs::create_directory_symlink(root_, base_ / "root-link");
  fs::create_directories(outside_ / "meeting");

  struct Case {
    std::string name;
    fs::path folder;
    std::vector<fs::path> roots;
    std::string expected;
  };
  // The dot-dot case resolves to the very folder that the test above accepts, yet it is refused,
  // unlike a plain "." component. A root doesn't count as being inside itself, and a relative or
  // missing root simply matches nothing instead of raising an error of its own.
  const std::vector<Case> cases = {
      {"relative path", "pelko-recordings/meeting", {root_}, "recording folder must be an absolute path"},
      {"missing folder", workspace_ / "gone", {root_},
       "read recording folder metadata: " + (workspace_ / "gone").native() + ": No such file or directory"},
      {"a file", workspace_ / "notes.txt", {root_}, link_text},
      {"symlinked meeting folder", workspace_ / "linked_meeting", {root_}, link_text},
      {"outside every root", outside_ / "meeting", {root_}, outside_text},
      {"no roots", folder_, {}, outside_text},
      {"the root itself", root_, {root_}, outside_text},
      {"dot-dot inside the root", workspace_ / ".." / workspace_.filename() / folder_.filename(), {root_},
       outside_text},
      {"symlink between root and folder", root_ / "linked_workspace" / folder_.filename(), {root_}, outside_text},
      {"root that is a symlink", base_ / "root-link" / workspace_.filename() / folder_.filename(),
       {base_ / "root-link"}, outside_text},
      {"relative root", folder_, {fs::path("pelko-recordings")}, outside_text},
      {"missing root", folder_, {base_ / "nowhere"}, outside_text},
  };
  for (const Case& c : cases) {
    auto result = validate_managed_recording_folder(c.folder, c.roots);
    // Stops at the first accepted case, since error() below is meaningful only for a refused
    // result.
    ASSERT_FALSE(result) << c.name << " was accepted as " << *result;
    EXPECT_EQ(result.error().long_form(), c.expected) << c.name;
  }
}

// ---- names ----

TEST(ManagedArtifactNames, MatchOnlyWhatRecordingWrites) {
  // Matching ignores case but is strict about shape. A recording needs 8 digits, an underscore and
  // 6 digits: 2024051_1000000 has the same 14 digits split 7 and 7 and fails. A decode file needs
  // exactly 6 characters after its prefix, so a1B2c3 passes and a1B2c doesn't. The temporary form
  // of metadata.json needs the dot after "json", though nothing has to follow it. ".checkpoints"
  // is no match here because the clean-up treats that directory separately.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"metadata.json", true},
      {"Metadata.JSON", true},
      {"transcripts.json", true},
      {".metadata.json.tmp", true},
      {".transcripts.json.tmp", true},
      {".metadata.json.", true},
      {".metadata.json.1a2b", true},
      {".metadata.json", false},
      {"audio.mp4", true},
      {"AUDIO.MP4", true},
      {"audio.wma", true},
      {"audio.flac", true},
      {"audio.txt", false},
      {"audio.tar.mp4", false},
      {"audio", false},
      {"recording_20240501_100000.wav", true},
      {"recording_2024051_1000000.wav", false},
      {"recording_2024050a_100000.wav", false},
      {"recording_20240501_100000.json", false},
      {"transcript_2024-05-01_10-00-00.txt", true},
      {"transcript_2024-05-01_10-00-00.json", true},
      {"transcript_2024-05-01_10-00-00.mp4", false},
      {"transcript_2024-05-01_10:00:00.txt", false},
      {"notes.docx", false},
      {".checkpoints", false},
      {".metadata.json.\xff", false},  // not UTF-8
      // What a conversion that crashed leaves beside the audio.
      {".pelko_decode_a1B2c3.wav", true},
      {".pelko_decode_a1B2c.wav", false},
      {".pelko_decode_a1B2c3.mp4", false},
      {"pelko_decode_a1B2c3.wav", false},
  };
  for (const auto& [name, managed] : cases) EXPECT_EQ(is_managed_artifact_name(name), managed) << name;
}

// ---- clean-up ----

// A conversion that crashed left its WAV beside the audio: it is the
// application's own file, so the folder still goes with the meeting; and the
// next start removes such files, but not one a conversion of this run writes.
TEST_F(ManagedFolderTest, ConversionLeftoversAreNoUserFilesAndGoAtTheNextStart) {
  write_marker(R"({"workspace_id": "local", "title": "Weekly sync"})");
  write_file(folder_ / "audio.mp4", "audio");
  write_file(folder_ / ".pelko_decode_Xy12ab.wav", "RIFF");
  auto report = clean();
  ASSERT_TRUE(report) << report.error().long_form();
  // A retained entry would keep the folder in place, so this count and the folder's disappearance
  // below belong together.
  EXPECT_EQ(report->retained_user_entries, 0u);
  EXPECT_FALSE(fs::exists(folder_)) << "the folder stays for a leftover";

  // The clean-up above has removed folder_, so the second half needs a meeting folder of its own
  // under the same workspace.
  const fs::path other = workspace_ / "Standup_2024-05-02_09-00";
  fs::create_directories(other);
  // This is the dividing line between leftovers and live files. The times set below lie an hour to
  // either side, far beyond any difference in clock or time stamp precision.
  const auto started = std::chrono::system_clock::now();
  write_file(other / ".pelko_decode_old111.wav", "RIFF");
  write_file(other / ".pelko_decode_new222.wav", "RIFF");
  // This file is made old further down, so its name alone is what protects it.
  write_file(other / "notes.wav", "mine");
  fs::last_write_time(other / ".pelko_decode_old111.wav", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::last_write_time(other / ".pelko_decode_new222.wav", fs::file_time_type::clock::now() + std::chrono::hours(1));
  fs::create_symlink(other / "notes.wav", other / ".pelko_decode_link33.wav");
  // Ages the target of the link as well. Code that followed the link would see an old file and
  // count it as a leftover, so the count of 1 below also shows that links are left out.
  fs::last_write_time(other / "notes.wav", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The workspace is passed, not the meeting folder, so the search has to go down into the
  // meetings. Only the old111 file meets all conditions: matching name, regular file, older than
  // the start.
  EXPECT_EQ(remove_conversion_leftovers(workspace_, started), 1u);
  EXPECT_FALSE(fs::exists(other / ".pelko_decode_old111.wav"));
  EXPECT_TRUE(fs::exists(other / ".pelko_decode_new222.wav")) << "a conversion of this run lost its file";
  EXPECT_TRUE(fs::exists(other / "notes.wav"));
  EXPECT_TRUE(fs::is_symlink(other / ".pelko_decode_link33.wav"));
  // A workspace that doesn't exist is an ordinary case with nothing to remove.
  EXPECT_EQ(remove_conversion_leftovers(workspace_ / "gone", started), 0u);
}

TEST_F(ManagedFolderTest, RemovesEveryManagedArtifactAndTheEmptiedFolder) {
  // The marker names the owner and is itself a managed file, so it is counted among the removed
  // files below.
  write_marker(R"({"workspace_id": "local", "title": "Weekly sync"})");
  write_file(folder_ / "transcripts.json", "[]");
  write_file(folder_ / "audio.mp4", std::string(2 * 1024 * 1024 + 123, 'A'));  // more than one zero block
  write_file(folder_ / "AUDIO.M4A", "loud");
  write_file(folder_ / ".metadata.json.tmp", "{}");
  write_file(folder_ / "recording_20240501_100000.wav", "RIFF");
  write_file(folder_ / "transcript_2024-05-01_10-00-00.txt", "hello");
  fs::create_directories(folder_ / ".checkpoints" / "nested");
  write_file(folder_ / ".checkpoints" / "audio_chunk_000.mp4", "chunk");
  write_file(folder_ / ".checkpoints" / "concat_list.txt", "file 'audio_chunk_000.mp4'");
  // The name matches no managed pattern. Inside the checkpoint tree names don't matter, and
  // everything goes.
  write_file(folder_ / ".checkpoints" / "nested" / "anything", "x");

  // The audio stays reachable through an open descriptor: its content must be
  // gone, not just its name.
  const int held = ::open((folder_ / "audio.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  auto report = clean();
  ASSERT_TRUE(report) << report.error().long_form();
  // Seven files at the top plus three in the checkpoint tree make 10. The three directories are
  // nested, .checkpoints and the meeting folder itself.
  EXPECT_EQ(*report, (ManagedArtifactReport{.managed_files_removed = 10,
                                             .managed_directories_removed = 3,
                                             .retained_user_entries = 0}));
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  // Size 0 shows that the file was emptied through its inode, and the link count of 0 below that
  // its name was removed too. Unlinking alone would have left the old size visible here.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(held);

  EXPECT_FALSE(exists_nofollow(folder_));
  // The clean-up ends at the meeting folder; the workspace stays even when its last meeting is
  // gone.
  EXPECT_TRUE(fs::is_directory(workspace_));
}

TEST_F(ManagedFolderTest, KeepsAndCountsTheUsersOwnEntries) {
  write_marker(R"({"workspace_id": "local"})");
  write_file(folder_ / "audio.mp4", "audio");
  write_file(folder_ / "notes.docx", "my notes");
  write_file(folder_ / "audio.mp4.bak", "backup");
  // Only the exact name .checkpoints stands for the checkpoint tree, so this longer name belongs
  // to the user.
  write_file(folder_ / ".checkpoints.txt", "x");
  fs::create_directory(folder_ / "slides");
  write_file(folder_ / "slides" / "audio.mp4", "mine");  // managed names count only at the top
  fs::create_directory(folder_ / "Metadata");

  auto report = clean();
  ASSERT_TRUE(report) << report.error().long_form();
  // The two files are metadata.json and audio.mp4. The five entries are notes.docx, audio.mp4.bak,
  // .checkpoints.txt, slides and Metadata; slides counts once, whatever it holds. With entries
  // retained the meeting folder stays, so no directory is counted.
  EXPECT_EQ(*report, (ManagedArtifactReport{.managed_files_removed = 2,
                                             .managed_directories_removed = 0,
                                             .retained_user_entries = 5}));
  EXPECT_FALSE(exists_nofollow(folder_ / "audio.mp4"));
  EXPECT_FALSE(exists_nofollow(folder_ / "metadata.json"));
  EXPECT_EQ(read_file(folder_ / "notes.docx"), "my notes");
  EXPECT_EQ(read_file(folder_ / "audio.mp4.bak"), "backup");
  EXPECT_EQ(read_file(folder_ / "slides" / "audio.mp4"), "mine");
  EXPECT_TRUE(fs::is_directory(folder_ / "Metadata"));
}

TEST_F(ManagedFolderTest, AFileNamedCheckpointsIsTheUsers) {
  // The name is reserved for a directory or a link. A regular file with it is kept and counted,
  // and that in turn keeps the folder.
  write_file(folder_ / ".checkpoints", "not a folder");
  auto report = clean();
  ASSERT_TRUE(report) << report.error().long_form();
  EXPECT_EQ(report->retained_user_entries, 1u);
  EXPECT_EQ(read_file(folder_ / ".checkpoints"), "not a folder");
}

TEST_F(ManagedFolderTest, RefusesHardLinkedArtifactsAndResumesOnceResolved) {
  write_file(outside_ / "keep.txt", "precious");
  write_file(folder_ / "audio.mp4", "shared bytes");
  // Both names now share one inode, so emptying audio.mp4 would also destroy the content seen
  // through the outside name.
  fs::create_hard_link(folder_ / "audio.mp4", outside_ / "shared.mp4");

  auto refused = clean();
  ASSERT_FALSE(refused);
  // The path in the message is canonical because the clean-up goes on with the validated path, not
  // with the spelling it was given.
  EXPECT_EQ(refused.error().long_form(), "managed artifact has 2 hard links; refusing overwrite: " +
                                             (fs::canonical(folder_) / "audio.mp4").native());
  EXPECT_EQ(read_file(outside_ / "shared.mp4"), "shared bytes");
  EXPECT_TRUE(fs::exists(folder_ / "audio.mp4"));

  // A hard link deep in the checkpoint tree stops the clean-up as well.
  fs::remove(outside_ / "shared.mp4");
  fs::create_directories(folder_ / ".checkpoints" / "deep");
  write_file(folder_ / ".checkpoints" / "deep" / "audio_chunk_000.mp4", "chunk");
  fs::create_hard_link(folder_ / ".checkpoints" / "deep" / "audio_chunk_000.mp4", outside_ / "chunk.mp4");
  auto deep = clean();
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().long_form().find("has 2 hard links"), std::string::npos) << deep.error().long_form();
  EXPECT_EQ(read_file(outside_ / "chunk.mp4"), "chunk");

  // Once the extra name is gone a second run finishes what is left.
  fs::remove(outside_ / "chunk.mp4");
  // A refused run may already have removed part of the folder. The clean-up must therefore accept
  // a half-emptied folder and be repeatable until nothing is left.
  auto finished = clean();
  ASSERT_TRUE(finished) << finished.error().long_form();
  EXPECT_FALSE(exists_nofollow(folder_));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "precious");
}

TEST_F(ManagedFolderTest, UnlinksManagedLinksWithoutFollowingThem) {
  write_file(outside_ / "target.mp4", "outside audio");
  write_file(outside_ / "target.txt", "outside text");
  fs::create_directories(outside_ / "checkpoint-target");
  write_file(outside_ / "checkpoint-target" / "audio_chunk_000.mp4", "outside chunk");

  fs::create_symlink(outside_ / "target.mp4", folder_ / "audio.mp4");
  // The name isn't managed, so the link is a user entry and has to survive as a link, like
  // unrelated-dir below.
  fs::create_symlink(outside_ / "target.txt", folder_ / "notes.txt");
  fs::create_symlink(outside_ / "missing", folder_ / "transcripts.json");  // dangling
  fs::create_directory_symlink(outside_ / "checkpoint-target", folder_ / "unrelated-dir");

  auto report = clean();
  ASSERT_TRUE(report) << report.error().long_form();
  // A link with a managed name counts as one removed file, dangling or not. The other two links
  // are the retained entries.
  EXPECT_EQ(*report, (ManagedArtifactReport{.managed_files_removed = 2,
                                             .managed_directories_removed = 0,
                                             .retained_user_entries = 2}));
  EXPECT_FALSE(exists_nofollow(folder_ / "audio.mp4"));
  EXPECT_FALSE(exists_nofollow(folder_ / "transcripts.json"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "unrelated-dir"));
  EXPECT_EQ(read_file(outside_ / "target.mp4"), "outside audio");
  EXPECT_EQ(read_file(outside_ / "target.txt"), "outside text");
  EXPECT_EQ(read_file(outside_ / "checkpoint-target" / "audio_chunk_000.mp4"), "outside chunk");
}

TEST_F(ManagedFolderTest, CheckpointLinksAreUnlinkedNeverEntered) {
  fs::create_directories(outside_ / "checkpoint-target");
  write_file(outside_ / "checkpoint-target" / "audio_chunk_000.mp4", "outside chunk");
  write_file(outside_ / "file.mp4", "outside file");

  // A linked checkpoint tree at the top, and a link inside a real one.
  fs::create_directories(folder_ / ".checkpoints");
  fs::create_symlink(outside_ / "file.mp4", folder_ / ".checkpoints" / "audio_chunk_001.mp4");
  fs::create_directory_symlink(outside_ / "checkpoint-target", folder_ / ".checkpoints" / "sub");
  auto inner = clean();
  ASSERT_TRUE(inner) << inner.error().long_form();
  // Both links count as files, including the one that leads to a directory. The two directories
  // are .checkpoints and the meeting folder; sub is not among them because it was only unlinked.
  EXPECT_EQ(*inner, (ManagedArtifactReport{.managed_files_removed = 2,
                                            .managed_directories_removed = 2,
                                            .retained_user_entries = 0}));

  // The first clean-up emptied and removed the folder, so it has to be made again.
  fs::create_directories(folder_);
  fs::create_directory_symlink(outside_ / "checkpoint-target", folder_ / ".checkpoints");
  auto top = clean();
  ASSERT_TRUE(top) << top.error().long_form();
  // A link called .checkpoints is unlinked and counted as a file, whereas a regular file of that
  // name is kept for the user. The one directory is the meeting folder.
  EXPECT_EQ(*top, (ManagedArtifactReport{.managed_files_removed = 1,
                                          .managed_directories_removed = 1,
                                          .retained_user_entries = 0}));

  EXPECT_EQ(read_file(outside_ / "file.mp4"), "outside file");
  EXPECT_EQ(read_file(outside_ / "checkpoint-target" / "audio_chunk_000.mp4"), "outside chunk");
}

TEST_F(ManagedFolderTest, RefusesSpecialFilesWithManagedNames) {
  // Opening a FIFO can block until the other end is opened, so the type has to be settled before
  // any attempt to write to it.
  ASSERT_EQ(::mkfifo((folder_ / "audio.wav").c_str(), 0600), 0);
  auto report = clean();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().long_form(),
            "managed artifact is not a regular file: " + (fs::canonical(folder_) / "audio.wav").native());
  EXPECT_TRUE(exists_nofollow(folder_ / "audio.wav"));
}

TEST_F(ManagedFolderTest, MissingFolderGivesAnEmptyReport) {
  // Validation reports an error for a missing folder, but the clean-up takes it as work already
  // done. That holds even for a path outside the roots and for a relative one, so deleting a
  // meeting twice succeeds.
  for (const fs::path& gone : {workspace_ / "never-recorded", outside_ / "gone", fs::path("relative/gone")}) {
    auto report = remove_managed_recording_artifacts(gone, {root_}, "local");
    ASSERT_TRUE(report) << gone << ": " << report.error().long_form();
    EXPECT_EQ(*report, ManagedArtifactReport{}) << gone;
  }
}

TEST_F(ManagedFolderTest, UntrustedFolderIsNeverTouched) {
  // The folder is real and holds a managed name, so its place outside the root is the sole reason
  // for the refusal.
  fs::create_directories(outside_ / "meeting");
  write_file(outside_ / "meeting" / "audio.mp4", "outside");
  auto outside = remove_managed_recording_artifacts(outside_ / "meeting", {root_}, "local");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().long_form(),
            "recording folder is outside the managed Pelko recording root or contains a link");

  fs::create_directory_symlink(outside_ / "meeting", workspace_ / "linked");
  auto linked = remove_managed_recording_artifacts(workspace_ / "linked", {root_}, "local");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().long_form(), "recording folder must be a real directory, not a link or file");
  EXPECT_EQ(read_file(outside_ / "meeting" / "audio.mp4"), "outside");
}

// Runs `body` in a child process with a mount namespace of its own, so that
// bind mounts vanish with it. 77 means mounting is not permitted here.
int in_private_mount_namespace(const std::function<int()>& body) {
  // A forked child is needed because a mount namespace change applies to the calling process.
  // Gtest assertions in the child wouldn't reach the parent, so the body reports through its exit
  // code and must keep clear of 77 and 255.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new namespace may still share mount events with the old one. Making the whole tree private
    // keeps the bind mounts from spreading back to the parent. The child leaves through _exit,
    // which skips exit handlers and buffers copied from the parent.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 255;
  // Death by a signal gives 255, the same as a failed fork or wait, so a crash in the child can't
  // look like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(ManagedFolderTest, MountPointsCountAsLinks) {
  fs::create_directories(outside_ / "meeting");
  fs::create_directory(root_ / "mounted");
  write_file(outside_ / "precious.mp4", "precious");
  // A bind mount needs an existing target of the same kind, here an empty file to cover.
  write_file(folder_ / "audio.mp4", "");

  const int code = in_private_mount_namespace([&]() -> int {
    // A bind mount shows the same file system at another place, so comparing device numbers
    // wouldn't reveal it.
    if (::mount(outside_.c_str(), (root_ / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    // A folder reached through a mount point inside the root is refused.
    auto through = validate_managed_recording_folder(root_ / "mounted" / "meeting", {root_});
    // The text is the one used for a link on the way, so callers can't tell a mount point from a
    // link by the message.
    if (through || through.error().long_form() !=
                       "recording folder is outside the managed Pelko recording root or contains a link") {
      return 1;
    }
    // A file bind-mounted over a managed name is never written through.
    if (::mount((outside_ / "precious.mp4").c_str(), (folder_ / "audio.mp4").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      return 77;
    }
    auto file = clean();
    // The kernel refuses to unlink a mount point in the namespace where it is mounted. The run
    // must end with that error and must not fall back to emptying the file, which would reach
    // precious.mp4.
    if (file || !file.error().long_form().starts_with("could not unlink symlink")) return 2;
    if (read_file(outside_ / "precious.mp4") != "precious") return 3;
    // Uncovers the plain file again, so that the next clean-up isn't stopped here before it
    // reaches the checkpoint tree.
    if (::umount((folder_ / "audio.mp4").c_str()) != 0) return 4;
    // Nor is a folder mounted inside the checkpoint tree entered.
    fs::create_directories(folder_ / ".checkpoints" / "sub");
    if (::mount(outside_.c_str(), (folder_ / ".checkpoints" / "sub").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    auto tree = clean();
    if (tree || !tree.error().long_form().starts_with("could not unlink symlink")) return 5;
    // Checks a file and a directory, since entering the mounted tree could have removed either.
    if (read_file(outside_ / "precious.mp4") != "precious" || !fs::is_directory(outside_ / "meeting")) return 6;
    return 0;
  });
  // A lack of mount permission says nothing about the code, so it is a skip and not a failure.
  if (code == 77) GTEST_SKIP() << "bind mounts are not permitted here";
  EXPECT_EQ(code, 0) << "failed check " << code;
  EXPECT_EQ(read_file(outside_ / "precious.mp4"), "precious");
}

TEST_F(ManagedFolderTest, OwnershipMarkerDecidesWhoMayCleanUp) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;  // nothing: no metadata.json
    std::string workspace;
    std::string expected;  // empty: accepted; ending in ": " means "starts with"
  };
  // Worked out once while the folder exists, since canonical() fails on a missing path. The loop
  // recreates the folder at the same place, so the value stays right.
  const std::string marker_path = (fs::canonical(folder_) / "metadata.json").native();
  // A missing file and a file without an owner are separate cases: both are open to "local", but
  // other workspaces get different messages. Whitespace after the JSON is accepted while other
  // trailing text is not. An owner given twice is refused even when both values agree, so there is
  // no question of which one counts.
  const std::vector<Case> cases = {
      {"no marker, local", std::nullopt, "local", ""},
      {"no marker, other workspace", std::nullopt, "team", "recording folder has no workspace ownership marker"},
      {"legacy marker, local", R"({"title": "x"})", "local", ""},
      {"legacy marker, other workspace", R"({"title": "x"})", "team",
       "legacy recording folder is restricted to the local workspace"},
      {"null owner counts as absent", R"({"workspace_id": null})", "team",
       "legacy recording folder is restricted to the local workspace"},
      {"owner matches", "{\"workspace_id\": \"team\"}\n\t ", "team", ""},
      {"owner differs", R"({"workspace_id": "team"})", "local", "recording folder belongs to a different workspace"},
      {"owner compared exactly", R"({"workspace_id": "team"})", "Team",
       "recording folder belongs to a different workspace"},
      {"not JSON", "workspace=team", "team", "parse recording ownership marker: " + marker_path + ": "},
      {"trailing text", R"({"workspace_id": "team"} x)", "team",
       "parse recording ownership marker: " + marker_path + ": "},
      {"owner not a string", R"({"workspace_id": 7})", "team",
       "parse recording ownership marker: " + marker_path + ": "},
      {"owner given twice", R"({"workspace_id": "team", "workspace_id": "team"})", "team",
       "parse recording ownership marker: " + marker_path + ": "},
      {"not an object", R"(["team"])", "team", "parse recording ownership marker: " + marker_path + ": "},
  };
  for (const Case& c : cases) {
    // An accepted case has removed the folder, while a refused one has left it with its marker.
    // These two lines give each case the same start, without which "no marker" could see an
    // earlier marker.
    fs::create_directories(folder_);
    fs::remove(folder_ / "metadata.json");
    if (c.marker) write_marker(*c.marker);
    write_file(folder_ / "audio.mp4", "audio");

    auto report = clean(c.workspace);
    if (c.expected.empty()) {
      ASSERT_TRUE(report) << c.name << ": " << report.error().long_form();
      EXPECT_FALSE(exists_nofollow(folder_)) << c.name;
      continue;
    }
    ASSERT_FALSE(report) << c.name;
    // Parse errors end in the JSON parser's own words, so only the part up to the path is
    // compared.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(report.error().long_form().starts_with(c.expected)) << c.name << ": " << report.error().long_form();
    } else {
      EXPECT_EQ(report.error().long_form(), c.expected) << c.name;
    }
    EXPECT_EQ(read_file(folder_ / "audio.mp4"), "audio") << c.name << ": nothing may go before ownership is proven";
  }
}

TEST_F(ManagedFolderTest, MarkerMustBeARegularFile) {
  // The target names the right owner, so the link alone causes the refusal. Other managed links
  // are simply unlinked, but this one would have to be followed to prove ownership.
  write_file(outside_ / "metadata.json", R"({"workspace_id": "local"})");
  fs::create_symlink(outside_ / "metadata.json", folder_ / "metadata.json");
  auto linked = clean();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().long_form(), "recording ownership marker must be a regular file");

  fs::remove(folder_ / "metadata.json");
  fs::create_directory(folder_ / "metadata.json");
  auto directory = clean();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().long_form(), "recording ownership marker must be a regular file");
}

TEST_F(ManagedFolderTest, ContextOverloadUsesTheTenant) {
  write_marker(R"({"workspace_id": "team"})");
  // The Owner role doesn't help: what is compared with the marker is tenant_id.
  AuthContext local{.tenant_id = "local", .user_id = "local-user", .roles = {Role::Owner}, .request_id = "r1"};
  auto refused = remove_managed_recording_artifacts(folder_, {root_}, local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().long_form(), "recording folder belongs to a different workspace");

  // Only the tenant differs from the refused context, so the change of outcome can't come from the
  // user or the role.
  AuthContext team = local;
  team.tenant_id = "team";
  auto accepted = remove_managed_recording_artifacts(folder_, {root_}, team);
  ASSERT_TRUE(accepted) << accepted.error().long_form();
  EXPECT_EQ(accepted->managed_files_removed, 1u);
}

// ---- the root ----

class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it must outlive the object, as the string literals used here
  // do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again, not left behind as an empty one, because
    // programs can tell the two apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ManagedFolderTest, DefaultRootIsInTheMusicFolder) {
  ScopedEnv home("HOME", base_.native());
  // Both variables are redirected so that the settings of the person running the test can't affect
  // the result.
  ScopedEnv config("XDG_CONFIG_HOME", (base_ / "config").native());
  // No user-dirs.dirs exists yet, so this checks the fallback to Music under HOME.
  EXPECT_EQ(default_recordings_folder(), base_ / "Music" / "pelko-recordings");

  fs::create_directories(base_ / "config");
  // The value holds a literal $HOME, which the lookup has to expand to base_ to arrive at Audio
  // below. The file is read afresh, as the second call gives a different folder from the first.
  write_file(base_ / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Audio\"\n");
  EXPECT_EQ(default_recordings_folder(), base_ / "Audio" / "pelko-recordings");
  EXPECT_FALSE(fs::exists(base_ / "Audio")) << "the root is never created here";
}

}  // namespace
}  // namespace pelko::recording
