#pragma once
// The two models a diarization run needs (a speaker-segmentation model and a
// speaker-embedding model) and the licence published with the first, kept in
// one folder, pinned by exact size and SHA-256, fetched only on request.
//
// The folder is in one of three states, as `check_models` reports them:
// nothing there (NotDownloaded), every pinned file present and verified
// (Ready), anything else (Invalid, naming the first bad file). Only
// `download_models` changes it; a failed download leaves what earlier sources
// installed, so the next one fetches only what is still missing or invalid.
//
// Every error is a chain of context messages over its cause; the text shown
// is the whole chain, outermost first, joined by ": " (Error::long_form()).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::diarization {

// One pinned file of the models folder.
struct PinnedFile {
  std::string file_name;
  std::uint64_t size = 0;
  // 64 hexadecimal digits; empty when only the size is pinned (see
  // `published_catalogue`).
  std::string sha256;
};

// An entry of a downloaded archive and the name it is written under.
struct ArchiveMember {
  std::string member;     // the entry's path inside the archive, matched exactly
  std::string file_name;  // the name in the models folder
};

// Where one or more pinned files come from: a plain file (`file_name` set) or a
// bzip2-compressed tar archive (`members` set), itself pinned by size and digest.
struct ModelSource {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ArchiveMember> members;
  std::optional<std::string> file_name;

  // The text after the last slash of the address: the name the download's
  // messages show and its part file (".<name>.part") is named after.
  std::string part_name() const;
};

// The pinned files in checking order, and their sources in download order.
struct Catalogue {
  std::vector<PinnedFile> files;
  std::vector<ModelSource> sources;
};

// The published models: "segmentation.onnx" and "segmentation.LICENSE" from
// the pyannote segmentation 3.0 archive, "embedding.onnx" (3D-Speaker CAM++,
// 16 kHz). The licence's own digest is not pinned: it reaches the folder only
// from the archive, whose digest is checked before anything is extracted, and
// afterwards its exact size is checked.
const Catalogue& published_catalogue();

// A catalogue read from a JSON file, for tests and development builds that
// serve their own model files: {"files": [{"file_name", "size", "sha256"}],
// "sources": [{"url", "size", "sha256", "file_name"?, "members"?: [{"member",
// "file_name"}]}]}. Every source must name pinned files, and
// "segmentation.onnx" and "embedding.onnx" must be pinned.
Result<Catalogue> read_catalogue(const std::filesystem::path& path);

// <application data folder>/models/diarization. Only computed; the download
// creates it.
std::filesystem::path models_dir(const std::filesystem::path& app_data_dir);

struct NotDownloaded {
  bool operator==(const NotDownloaded&) const = default;
};
struct Invalid {
  std::string file;
  // The verification's error chain, or "expected model file is missing from
  // a partly-populated directory".
  std::string reason;
  bool operator==(const Invalid&) const = default;
};
struct Ready {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
  bool operator==(const Ready&) const = default;
};
using ModelState = std::variant<NotDownloaded, Invalid, Ready>;

// Looks at every pinned file in order: an unreadable or absent one is
// skipped, a present one is verified (size, then the whole SHA-256) and the
// first that fails makes the state Invalid. With none present the state is
// NotDownloaded; otherwise the first absent file makes it Invalid. Never
// fails as such. Blocks on file I/O (hashes about 34 MB for a full folder).
ModelState check_models(const std::filesystem::path& dir, const Catalogue& catalogue = published_catalogue());

struct DownloadLimits {
  // A transfer that sends nothing for this long is given up.
  std::chrono::milliseconds stall{60'000};
  std::chrono::milliseconds connect{30'000};
};

// Brings the folder to Ready. Does nothing (and never touches the network)
// when it is Ready already; otherwise creates the folder and, for each source
// whose files are not all present and valid, fetches it to ".<name>.part" in
// the folder (never more than its pinned size: a body that would pass it is
// stopped before the excess is written), verifies it against its pin and
// installs it: a plain file is renamed into place, an archive has its members
// extracted and is then removed. Finally checks the folder again. Failures,
// outermost context first:
//   "create diarization model directory: <dir>"
//   "request <url>"                                  no response (cause: why)
//   "download <url> failed with HTTP 404 Not Found"
//   "create <part file>"  "read body of <url>"  "write model bytes"  "flush model file"
//   "<name> is larger than its pinned size (<n> bytes); ... aborting the download rather than writing an unbounded body"
//   "<name> ended after <n> bytes, expected <m>"
//   "verify downloaded <name>" (cause: the verification's failure)
//   "install <file name>"
//   the extraction's failures (see archive.hpp)
//   "diarization models are still missing after a download that reported success"
//   "diarization model <file> failed verification after download: <reason>"
// A failed transfer leaves its part file, which the next download rewrites.
// Blocks for the whole download; callers allow one at a time.
Status download_models(const std::filesystem::path& dir, const Catalogue& catalogue = published_catalogue(),
                       const DownloadLimits& limits = {});

}  // namespace pelko::diarization
