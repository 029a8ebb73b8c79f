#pragma once
// The one shared check of a downloaded (or found) model file against its
// trusted manifest entry: exact size first, then the SHA-256 of the content.
// It only reads the file; each caller decides what to do with a file that
// fails (delete and download again, or report the model as corrupted).

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "platform/base/result.hpp"

namespace pelko::runtime {
class Runtime;
}

namespace pelko::common {

struct ArtifactManifestEntry {
  std::uint64_t size = 0;  // exact length in bytes
  std::string sha256;      // 64 hexadecimal digits, either case
};

// The SHA-256 of a whole file, in lowercase hex. Blocks on file I/O; a read
// failure carries the verification's read message with the OS error as cause.
Result<std::string> sha256_of_file(const std::filesystem::path& path);

// Checks, stopping at the first failure, with these messages (Error::message()):
//   "invalid trusted SHA-256 manifest entry"            digest text malformed; file untouched
//   "read downloaded artifact metadata"                 cause: the OS error
//   "downloaded artifact size mismatch: expected E, got A"   content not read
//   "open downloaded artifact for verification"         cause: the OS error
//   "read downloaded artifact for verification"         cause: the OS error
//   "downloaded artifact SHA-256 mismatch"
// Blocks on file I/O: call it from the runtime's blocking pool (or use the
// overload below). Stateless; any number may run at once.
Status verify_downloaded_artifact(const std::filesystem::path& path,
                                  const ArtifactManifestEntry& expected);

// Runs the check on `runtime`'s blocking pool. The future always holds a
// Status: when the pool refuses the work, the error is
// "read downloaded artifact metadata" with the cause "background task failed".
std::future<Status> verify_downloaded_artifact(runtime::Runtime& runtime,
                                               std::filesystem::path path,
                                               ArtifactManifestEntry expected);

}  // namespace pelko::common
