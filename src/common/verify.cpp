/*
 * Compares a file's length and SHA-256 digest with an expected entry, and can also return the
 * digest on its own. Both uses stream an open descriptor through one hashing helper, so they read
 * and encode content the same way. The entry's digest text is checked first, then the length, then
 * the content, which puts the costly full read last. Failures travel back as error values carrying
 * a step message, with the OS error wrapped underneath where there is one. The asynchronous form
 * runs the same check as a blocking task and passes its outcome through a promise shared with the
 * submitting call.
 */
#include "common/verify.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/files/file_info.hpp"
#include "platform/files/open.hpp"
#include "platform/runtime/runtime.hpp"

namespace pelko::common {
namespace {

// 1 MiB per read, so the buffer stays the same size however large the file is.
constexpr std::size_t kReadChunk = 1'048'576;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A SHA-256 digest is 32 bytes, two digits each, hence 64. Empty text, a "0x" prefix or
// surrounding spaces all fail.
bool is_valid_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first: this form of std::equal takes no end for `b` and would read past
// a shorter one.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A missing file or path component becomes NotFound and every other code Io, so callers can tell
// an absent file from an unreadable one.
Error os_error(int code) {
  const ErrorKind kind = (code == ENOENT || code == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Io;
  return Error(fmt::format("{} (os error {})", std::generic_category().message(code), code), kind);
}

std::unexpected<Error> fail_with_os_error(int code, std::string message) {
  return std::unexpected(Error::wrap(os_error(code), std::move(message)));
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The high half of each byte goes first: 0x3f becomes "3f".
std::string to_lower_hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

files::SysResult<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  return files::open(path, files::OpenFlags{.follow_link = true});
}

// Streams the open file through SHA-256 and returns the digest in lowercase hex.
Result<std::string> sha256_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("initialise SHA-256 digest");
  }
  std::vector<unsigned char> buffer(kReadChunk);  // zero-filled, released on every path
  for (;;) {
    // A read may return less than the buffer holds, so only `*got` bytes are hashed; the rest is
    // left over from earlier reads. Zero means end of file, and an empty file gets the digest of
    // no bytes.
    const auto got = files::read_some(fd, reinterpret_cast<char*>(buffer.data()), buffer.size());
    if (!got) return fail_with_os_error(got.error(), "read downloaded artifact for verification");
    if (*got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), *got) != 1) {
      return fail("update SHA-256 digest");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_length) != 1) {
    return fail("finish SHA-256 digest");
  }
  return to_lower_hex(digest.data(), digest_length);
}

}  // namespace

Result<std::string> sha256_of_file(const std::filesystem::path& path) {
  const auto file = open_for_reading(path);
  if (!file) return fail_with_os_error(file.error(), "open file for SHA-256");
  return sha256_of(file->get());
}

Status verify_downloaded_artifact(const std::filesystem::path& path,
                                  const ArtifactManifestEntry& expected) {
  // Without this check, a malformed entry would surface later as a mismatch and put the blame on
  // the file.
  if (!is_valid_digest_text(expected.sha256)) {
    return fail("invalid trusted SHA-256 manifest entry", ErrorKind::InvalidData);
  }

  const auto size = files::file_size(path);
  if (!size) return fail_with_os_error(size.error(), "read downloaded artifact metadata");
  const std::uint64_t actual_size = *size;
  if (actual_size != expected.size) {
    return failf(ErrorKind::InvalidData, "downloaded artifact size mismatch: expected {}, got {}",
                 expected.size, actual_size);
  }

  const auto file = open_for_reading(path);
  if (!file) return fail_with_os_error(file.error(), "open downloaded artifact for verification");

  auto actual = sha256_of(file->get());
  if (!actual) return std::unexpected(std::move(actual.error()));
  if (!equal_ignoring_ascii_case(*actual, expected.sha256)) {
    return fail("downloaded artifact SHA-256 mismatch", ErrorKind::InvalidData);
  }
  return {};
}

std::future<Status> verify_downloaded_artifact(runtime::Runtime& runtime,
                                               std::filesystem::path path,
                                               ArtifactManifestEntry expected) {
  // Shared because both the task and the refusal path below may have to fulfil it.
  auto promise = std::make_shared<std::promise<Status>>();
  auto result = promise->get_future();
  auto background_failure = [] {
    return std::unexpected(Error::wrap(Error("background task failed"), "read downloaded artifact metadata"));
  };
  // The path and entry are moved into the task, which may run after this function has returned.
  auto task = runtime.spawn_blocking(
      [promise, background_failure, path = std::move(path), expected = std::move(expected)] {
        try {
          promise->set_value(verify_downloaded_artifact(path, expected));
        } catch (...) {  // allocation failure: report it as a failed background task
          promise->set_value(background_failure());
        }
      });
  // A refused submission comes back already finished, holding an exception.
  if (task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // Ready can also mean that a quick check has finished; get() then returns normally and the
    // promise is left alone.
    try {
      task.get();
    } catch (...) {
      try {
        promise->set_value(background_failure());
      } catch (const std::future_error&) {
        // the task already delivered its result
      }
    }
  }
  return result;
}

}  // namespace pelko::common
