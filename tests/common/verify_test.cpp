/*
 * Checks artifact verification against real files: a test writes bytes into its own temporary
 * folder, calls verify_downloaded_artifact with an expected size and digest, and compares the
 * outcome with an exact message. Taken together, the cases fix the order of the checks: digest
 * text first, then file size from metadata, then opening, then reading and hashing. expect_failure
 * also separates verdicts reached by comparison, which carry no cause, from operating system
 * errors, which do. The last test sends the same work through a Runtime and collects the results
 * with get().
 */
#include "common/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "support/digest.hpp"

namespace pelko::common {
namespace {

// The boundary cases assume that the verifier reads this many bytes at a time. If its read size
// changes, change this too, or the cases still pass without landing on a chunk edge.
constexpr std::size_t kMiB = 1'048'576;
// Digest of zero bytes, and also the well-formed text from which the malformed digests are cut.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using pelko::testing::sha256_hex;

// Changes ASCII a to z only, so the digits of a digest pass through. The argument is a copy, and
// the caller's string keeps its case.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Bytes that do not repeat with the read size, so a chunk fed twice or cut
// short changes the digest.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed gives the same bytes on each run. It must not be zero, because the shift and xor
  // steps below would then yield zero for ever.
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

class VerifyDownloadedArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelko-verify-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ can be
    // set only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Only the unreadable-file test creates locked.bin. In the other tests this call just sets ec,
    // which is ignored, and the removal below still runs.
    std::filesystem::permissions(dir_ / "locked.bin", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a failed write shows in the check below and the file has its
    // full size on disk before it is verified. Opening truncates, so loops may reuse one name.
    out.close();
    EXPECT_TRUE(out.good());
    return path;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static void expect_failure(const Status& result, const std::string& message, bool with_cause) {
    // Stops this helper, not the calling test, when the result is a success, so error() is read
    // only from a failure.
    ASSERT_FALSE(result.has_value()) << "expected failure: " << message;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(result.error().cause() != nullptr, with_cause) << result.error().long_form();
  }

  std::filesystem::path dir_;
};

TEST_F(VerifyDownloadedArtifact, MalformedDigestTextIsRefusedBeforeTheFileIsTouched) {
  const std::string good(kEmptyDigest);
  const std::string bad_digests[] = {
      good.substr(0, 63),
      good + "0",
      good.substr(0, 63) + " ",
      " " + good.substr(1),
      good.substr(0, 63) + "\n",
      good.substr(0, 63) + "g",
      std::string(64, 'G'),
      "",
  };
  // Empty on purpose: its size matches the expected 0, so a size mismatch cannot be what refuses
  // the digest.
  const auto present = write("empty.bin", "");
  const auto missing = dir_ / "missing.bin";
  for (const auto& digest : bad_digests) {
    // The missing file must give the same message as the present one. A metadata lookup made
    // before the text check would report a different error for it.
    for (const auto& path : {present, missing}) {
      expect_failure(verify_downloaded_artifact(path, {0, digest}), "invalid trusted SHA-256 manifest entry",
                     false);
    }
  }
}

TEST_F(VerifyDownloadedArtifact, AcceptsTheDigestInAnyLetterCase) {
  const std::string bytes = "The quick brown fox jumps over the lazy dog";
  const auto path = write("fox.bin", bytes);
  const std::string digest = sha256_hex(bytes);
  // Pins the helper to a known value, so that a mistake shared by the helper and the verifier
  // cannot cancel out.
  ASSERT_EQ(digest, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  std::string mixed = digest;
  // Raises every second character, so a digest starting "d7a8fb" becomes "D7A8Fb" and both cases
  // occur in one string.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper(mixed.substr(i, 1))[0];
  for (const auto& expected : {digest, upper(digest), mixed}) {
    EXPECT_TRUE(verify_downloaded_artifact(path, {bytes.size(), expected}).has_value()) << expected;
  }
}

TEST_F(VerifyDownloadedArtifact, EmptyFileWithTheDigestOfNothingPasses) {
  const auto path = write("empty.bin", "");
  EXPECT_TRUE(verify_downloaded_artifact(path, {0, kEmptyDigest}).has_value());
  // The size matches here as well, so this shows that an empty file is still hashed and not
  // accepted on its size alone.
  expect_failure(verify_downloaded_artifact(path, {0, sha256_hex("x")}), "downloaded artifact SHA-256 mismatch",
                 false);
}

TEST_F(VerifyDownloadedArtifact, FilesAroundTheReadSizeHashCorrectly) {
  // One byte short of a read, exactly one read, one byte over, and three full reads with a 17-byte
  // tail.
  for (const std::size_t size : {kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    const std::string bytes = patterned_bytes(size);
    const auto path = write("chunked.bin", bytes);
    EXPECT_TRUE(verify_downloaded_artifact(path, {size, sha256_hex(bytes)}).has_value()) << size;
  }
}

TEST_F(VerifyDownloadedArtifact, OneChangedByteIsASha256Mismatch) {
  // Change the first byte, the last byte of the first read, and the byte that
  // a read of its own carries, so every chunk is known to be hashed.
  const std::string original = patterned_bytes(kMiB + 1);
  const std::string digest = sha256_hex(original);
  for (const std::size_t at : {std::size_t{0}, kMiB - 1, kMiB}) {
    std::string changed = original;
    // Flipping one bit always changes the byte and keeps the length, so the file passes the size
    // check and only the digest can differ.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const auto path = write("changed.bin", changed);
    expect_failure(verify_downloaded_artifact(path, {changed.size(), digest}), "downloaded artifact SHA-256 mismatch",
                   false);
  }
}

TEST_F(VerifyDownloadedArtifact, SizeMismatchNamesExpectedThenActualSize) {
  const std::string bytes = patterned_bytes(4096);
  const auto path = write("sized.bin", bytes);
  // The digest is right in these three calls, so the size alone causes the refusal.
  expect_failure(verify_downloaded_artifact(path, {4095, sha256_hex(bytes)}),
                 "downloaded artifact size mismatch: expected 4095, got 4096", false);
  expect_failure(verify_downloaded_artifact(path, {4097, sha256_hex(bytes)}),
                 "downloaded artifact size mismatch: expected 4097, got 4096", false);
  // Cut to 32 bits, this would become 705032704, and the message would show it.
  const std::string big = "5000000000";  // beyond 32 bits
  expect_failure(verify_downloaded_artifact(path, {std::stoull(big), sha256_hex(bytes)}),
                 "downloaded artifact size mismatch: expected 5000000000, got 4096", false);
}

TEST_F(VerifyDownloadedArtifact, SizeIsCheckedBeforeTheFileIsOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens unreadable files";
  const std::string bytes = "secret";
  const auto path = write("locked.bin", bytes);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // Reading the size needs no read permission on the file itself. With 7 expected and 6 found, the
  // size error proves that no open was tried; the next call has the right size and so reaches the
  // open that fails.
  expect_failure(verify_downloaded_artifact(path, {bytes.size() + 1, sha256_hex(bytes)}),
                 "downloaded artifact size mismatch: expected 7, got 6", false);
  expect_failure(verify_downloaded_artifact(path, {bytes.size(), sha256_hex(bytes)}),
                 "open downloaded artifact for verification", true);
}

TEST_F(VerifyDownloadedArtifact, FileSystemFailuresCarryTheOsErrorAsCause) {
  const auto missing = verify_downloaded_artifact(dir_ / "missing.bin", {0, kEmptyDigest});
  expect_failure(missing, "read downloaded artifact metadata", true);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(missing.error().long_form().find("No such file or directory"), std::string::npos)
      << missing.error().long_form();

  // A folder has metadata and opens for reading, but reading it fails.
  const auto folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  struct stat info {};
  // The folder's own size is passed as the expected one, so the size check passes and the failure
  // comes from the read.
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  const auto unreadable =
      verify_downloaded_artifact(folder, {static_cast<std::uint64_t>(info.st_size), kEmptyDigest});
  expect_failure(unreadable, "read downloaded artifact for verification", true);
  EXPECT_NE(unreadable.error().long_form().find("Is a directory"), std::string::npos) << unreadable.error().long_form();
}

TEST_F(VerifyDownloadedArtifact, LeavesTheFileExactlyAsFound) {
  const std::string bytes = patterned_bytes(kMiB + 1);
  const auto path = write("kept.bin", bytes);
  // Move the modification time into the past so a rewrite would show.
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 123'456'789}};
  // The second entry is the modification time. Its nonzero nanoseconds let a rewrite that keeps
  // only whole seconds show up.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  const ArtifactManifestEntry entries[] = {
      {bytes.size(), sha256_hex(bytes)},        // passes
      {bytes.size(), sha256_hex("other")},      // digest mismatch
      {bytes.size() - 1, sha256_hex(bytes)},    // size mismatch
  };
  // The verdicts are covered by other tests; here only the effect on the file counts.
  for (const auto& entry : entries) (void)verify_downloaded_artifact(path, entry);

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(read(path), bytes);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A new inode would reveal a file replaced by a copy with equal bytes and times.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(VerifyDownloadedArtifact, RunsOnTheBlockingPool) {
  const std::string bytes = patterned_bytes(kMiB + 1);
  const auto path = write("pooled.bin", bytes);
  auto runtime = runtime::Runtime::create();

  // Both calls are made before either result is collected, so two verifications may be pending on
  // one runtime.
  auto passes = verify_downloaded_artifact(*runtime, path, {bytes.size(), sha256_hex(bytes)});
  auto fails = verify_downloaded_artifact(*runtime, path, {bytes.size(), sha256_hex("other")});
  EXPECT_TRUE(passes.get().has_value());
  expect_failure(fails.get(), "downloaded artifact SHA-256 mismatch", false);

  runtime->shutdown();
  // The file is present and correct, yet after shutdown the work cannot run. The refusal arrives
  // through get() as an ordinary failure, under the message of the metadata step.
  const auto refused = verify_downloaded_artifact(*runtime, path, {bytes.size(), sha256_hex(bytes)}).get();
  expect_failure(refused, "read downloaded artifact metadata", true);
  EXPECT_EQ(refused.error().long_form(), "read downloaded artifact metadata: background task failed");
}

}  // namespace
}  // namespace pelko::common
