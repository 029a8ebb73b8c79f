#pragma once
// Installing a release package over the running installation.
//
// A release package is a gzip-compressed tar archive holding one folder,
// `pelko/`: the program `pelko`, its helper programs, its resources, and the
// release file `release.json` ({"version": "1.2.0", "platform": "linux-x86_64"}).
// Only an installation made from such a package holds a release file; a build
// run from its source folder has none and is never replaced.
//
// install_package() unpacks the package into a hidden folder beside the
// installation (".pelko-update-XXXXXX" for ~/.local/opt/pelko), checks what
// it unpacked, flushes it to the disk, and then swaps the two folders with
// one rename (RENAME_EXCHANGE): until that rename the installation is
// untouched, and after it the new version is whole. The old version, now in
// the hidden folder, is removed last. A failure before the swap removes the
// unpacked copy and leaves the installation as it was; an update killed
// before the swap leaves only its hidden folder, removed by the next update.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/files/file_operations.hpp"

namespace pelko::framework::plugins {

inline constexpr std::string_view kReleaseFile = "release.json";
inline constexpr std::string_view kPackageFolder = "pelko";
inline constexpr std::string_view kProgramName = "pelko";

// The version named by the release file of `folder`; nullopt when the folder
// has none (a build run from its source folder). InvalidData when the file is
// there but unreadable.
Result<std::optional<std::string>> installed_release(const std::filesystem::path& folder);

inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;

// Installs the (already verified) package `archive` in place of `folder`.
// The package must hold the program and a release file naming `version`, and
// its files may hold at most `max_unpacked_bytes` together (an entry whose
// header or data passes it is refused before more is written).
// Errors: InvalidData for a package that is not what it should be (an entry
// outside `pelko/`, a link or device, no program, another version, more than
// `max_unpacked_bytes`); Io for a failed write, flush or rename. The
// installation is unchanged after any error, and nothing unpacked is left
// beside it. `ops` carries the flushes of the unpacked copy (tests fail one to
// stop an update between unpacking and swapping).
Status install_package(const std::filesystem::path& archive, const std::filesystem::path& folder,
                       std::string_view version, files::FileOperations& ops = files::posix_file_operations(),
                       std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

}  // namespace pelko::framework::plugins
