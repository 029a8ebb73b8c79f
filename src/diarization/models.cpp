/*
 * Keeps a folder of model files in step with a catalogue that pins each file's size and, where
 * given, its digest. check_models classes the folder as not downloaded, invalid or ready.
 * download_models fetches just the sources that have a missing or failing file, then lets
 * check_models judge the result. For each source, install downloads a part file through fetch and
 * either renames it into place or unpacks it with extract_model_archive. The catalogue is the
 * built-in one or a JSON file that read_catalogue has checked.
 */
#include "diarization/models.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/download.hpp"
#include "common/model_transfer.hpp"
#include "common/verify.hpp"
#include "diarization/archive.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/client.hpp"
#include "platform/http/download.hpp"
#include "platform/http/response.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::diarization::models");

constexpr std::string_view kPartlyPopulated = "expected model file is missing from a partly-populated directory";

// The pointer leads into catalogue.files and lasts only as long as that vector is unchanged. Null
// means no pin; for a name listed twice the first entry counts.
const PinnedFile* pinned(const Catalogue& catalogue, std::string_view name) {
  for (const auto& f : catalogue.files) {
    if (f.file_name == name) return &f;
  }
  return nullptr;
}

// The size-only check of a file whose digest is not pinned, with the
// verification's own message for a wrong size.
Status verify_pinned(const fs::path& path, const PinnedFile& file) {
  if (!file.sha256.empty()) return common::verify_downloaded_artifact(path, {file.size, file.sha256});
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(Error::wrap(Error::from_errno(ec.value()), "read downloaded artifact metadata"));
  if (size != file.size) {
    return failf(ErrorKind::InvalidData, "downloaded artifact size mismatch: expected {}, got {}", file.size, size);
  }
  return {};
}

// The files a source puts into the folder.
std::vector<std::string> provided_files(const ModelSource& source) {
  if (source.file_name) return {*source.file_name};
  std::vector<std::string> names;
  for (const auto& m : source.members) names.push_back(m.file_name);
  return names;
}

// A source is fetched whole when even one of its files is missing or fails its pin. If
// segmentation.LICENSE alone is gone, the archive is downloaded again and segmentation.onnx is
// replaced along with it. A file without a pin cannot be checked, so its source counts as needed
// on each call.
bool source_needed(const fs::path& dir, const Catalogue& catalogue, const ModelSource& source) {
  for (const auto& name : provided_files(source)) {
    const PinnedFile* file = pinned(catalogue, name);
    if (file == nullptr) return true;
    std::error_code ec;
    if (!fs::exists(dir / name, ec) || !verify_pinned(dir / name, *file)) return true;
  }
  return false;
}

Error context_over(Error cause, std::string message) { return Error::wrap(std::move(cause), std::move(message)); }

// Fetches one source into its part file, never past its pinned size.
Status fetch(const fs::path& part, const ModelSource& source, const DownloadLimits& limits) {
  const std::string name = source.part_name();
  // The transfer stops before a piece that would carry the body past the pin
  // reaches the file.
  const common::ModelFileTransfer transfer{
      .url = source.url,
      .file = part,
      .pinned_size = source.size,
      .bound = common::PinBound::Body,
      .timeouts = {.connect = limits.connect, .stall = limits.stall},
  };

  common::TransferEvents events;
  events.on_progress = [&](const common::TransferProgress& progress) {
    // Marks the moment the byte count reaches the pin. The status and digest are checked later, so
    // this line does not mean that the file was accepted.
    if (progress.downloaded == source.size) {
      kLog.info("diarization model fetched: {} ({} bytes)", name, progress.downloaded);
    }
    return true;
  };
  auto fetched = common::transfer_model_file(http::Client(), transfer, events).result;
  if (!fetched) {
    auto& failure = fetched.error();
    // At these two stages InvalidData is taken to mean that the body went past source.size, and a
    // message with the pinned size takes the place of the transfer's error. InvalidData from
    // another stage keeps its cause in the switch below.
    if (failure.error.kind() == ErrorKind::InvalidData &&
        (failure.stage == http::DownloadStage::Request || failure.stage == http::DownloadStage::Body)) {
      return failf(ErrorKind::InvalidData,
                   "{} is larger than its pinned size ({} bytes);                  aborting the download rather "
                   "than writing an unbounded body",
                   name, source.size);
    }
    // Each case returns. A stage added to the enum needs a case as well, because the code after
    // this block reads fetched as a success.
    switch (failure.stage) {
      case http::DownloadStage::Request: return fail(context_over(std::move(failure.error), "request " + source.url));
      case http::DownloadStage::Open:
        return fail(context_over(std::move(failure.error), "create " + part.string()));
      case http::DownloadStage::Body:
        return fail(context_over(std::move(failure.error), "read body of " + source.url));
      case http::DownloadStage::Write: return fail(context_over(std::move(failure.error), "write model bytes"));
      case http::DownloadStage::Flush: return fail(context_over(std::move(failure.error), "flush model file"));
    }
  }
  // Comes before the length check, so that an HTTP error is not reported as a body of the wrong
  // length.
  if (!fetched->ok()) {
    return failf(ErrorKind::Unavailable, "download {} failed with HTTP {}", source.url,
                 http::status_text(fetched->response.status));
  }
  // The bound above already stops a longer body, so this catches a short one: 6,000,000 bytes
  // against a pin of 6,958,444 fail here, before the digest is looked at.
  if (fetched->bytes_written != source.size) {
    return failf(ErrorKind::InvalidData, "{} ended after {} bytes, expected {}", name, fetched->bytes_written,
                 source.size);
  }
  return {};
}

Status install(const fs::path& dir, const Catalogue& catalogue, const ModelSource& source,
               const DownloadLimits& limits) {
  const std::string name = source.part_name();
  const fs::path part = dir / ("." + name + ".part");
  // Nothing resumes from a part file: whatever fails leaves none behind.
  struct RemovePart {
    // A reference is enough, as part is declared first and so is destroyed after this guard. After
    // a single-file install the part has already been renamed, and the removal finds nothing.
    const fs::path& part;
    ~RemovePart() {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
  } remove_part{part};
  if (auto fetched = fetch(part, source, limits); !fetched) return fetched;

  if (source.file_name) {
    // Checked, synced and renamed over the name in one step.
    auto installed = common::install_verified_download(part, dir / *source.file_name, {source.size, source.sha256});
    if (!installed) {
      auto& failure = installed.error();
      if (failure.step == common::InstallStep::Install) {
        return fail(context_over(std::move(failure.error), "install " + *source.file_name));
      }
      return fail(context_over(std::move(failure.error), "verify downloaded " + name));
    }
    return {};
  }

  // The archive as a whole must match its pin before any of it reaches the unpacker.
  if (auto verified = common::verify_downloaded_artifact(part, {source.size, source.sha256}); !verified) {
    return fail(context_over(std::move(verified.error()), "verify downloaded " + name));
  }
  std::vector<ExtractedMember> members;
  for (const auto& m : source.members) {
    const PinnedFile* file = pinned(catalogue, m.file_name);
    // The limit is the member's own pinned size, such as 5,992,913 bytes for segmentation.onnx. A
    // shorter member still passes here and is caught by check_models at the end of
    // download_models. The archive's size stands in for a member without a pin, which
    // read_catalogue would have refused.
    members.push_back({m, file != nullptr ? file->size : source.size});
  }
  return extract_model_archive(part, dir, members);
}

}  // namespace

std::string ModelSource::part_name() const {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

fs::path models_dir(const fs::path& app_data_dir) { return app_data_dir / "models" / "diarization"; }

// Built on the first call, thread-safely, and valid until the program ends. The archive's pin
// covers the compressed file, while its members are pinned separately in the files list. The
// embedding model is installed as downloaded, so its file entry and its source carry the same size
// and digest and have to be changed together.
const Catalogue& published_catalogue() {
  static const Catalogue catalogue{
      {
          {"segmentation.onnx", 5'992'913, "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079"},
          {"embedding.onnx", 28'281'138, "f682b514c05d947ee3fa91cd6ec6c5c7543479a128373fa29b1faedccd21fd11"},
          {"segmentation.LICENSE", 1'061, ""},
      },
      {
          {"https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
           "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
           6'958'444,
           "24615ee884c897d9d2ba09bb4d30da6bb1b15e685065962db5b02e76e4996488",
           {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "segmentation.onnx"},
            {"sherpa-onnx-pyannote-segmentation-3-0/LICENSE", "segmentation.LICENSE"}},
           std::nullopt},
          {"https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
           "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
           28'281'138,
           "f682b514c05d947ee3fa91cd6ec6c5c7543479a128373fa29b1faedccd21fd11",
           {},
           "embedding.onnx"},
      },
  };
  return catalogue;
}

// Looks at the files in catalogue order and reports the first bad one before any missing one. None
// of three files present gives NotDownloaded; one intact file of three gives Invalid for the first
// that is absent.
ModelState check_models(const fs::path& dir, const Catalogue& catalogue) {
  bool any_present = false;
  for (const auto& file : catalogue.files) {
    std::error_code ec;
    const auto status = fs::status(dir / file.file_name, ec);
    if (ec || !fs::exists(status)) continue;
    any_present = true;
    if (auto verified = verify_pinned(dir / file.file_name, file); !verified) {
      return Invalid{file.file_name, verified.error().long_form()};
    }
  }
  if (!any_present) return NotDownloaded{};
  for (const auto& file : catalogue.files) {
    std::error_code ec;
    if (!fs::exists(dir / file.file_name, ec)) return Invalid{file.file_name, std::string(kPartlyPopulated)};
  }
  // These names are fixed, which is why read_catalogue insists that both are pinned: the loops
  // above have then checked them.
  return Ready{dir / "segmentation.onnx", dir / "embedding.onnx"};
}

// A failure part-way keeps the sources already installed. The next call finds their files intact
// and goes on with the rest.
Status download_models(const fs::path& dir, const Catalogue& catalogue, const DownloadLimits& limits) {
  if (std::holds_alternative<Ready>(check_models(dir, catalogue))) return {};

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(context_over(Error::from_errno(ec.value()), "create diarization model directory: " + dir.string()));
  }
  for (const auto& source : catalogue.sources) {
    if (!source_needed(dir, catalogue, source)) continue;
    kLog.info("fetching diarization model source {}", source.part_name());
    if (auto installed = install(dir, catalogue, source, limits); !installed) return installed;
  }

  // Judges the folder and not the steps: a member shorter than its pin, or a pinned file that no
  // source provides, shows up just here.
  const ModelState after = check_models(dir, catalogue);
  if (std::holds_alternative<NotDownloaded>(after)) {
    return fail("diarization models are still missing after a download that reported success");
  }
  if (const auto* invalid = std::get_if<Invalid>(&after)) {
    return failf(ErrorKind::InvalidData, "diarization model {} failed verification after download: {}", invalid->file,
                 invalid->reason);
  }
  return {};
}

namespace {

// Pairs ArchiveMember with a from_json, so that a vector of them can be read; CatalogueFile and
// CatalogueSource do the same for their types.
struct CatalogueMember {
  ArchiveMember value;
  static Result<CatalogueMember> from_json(const strict_json::Value& v) {
    auto f = strict_json::Fields::of(v, "struct ArchiveMember", 2);
    if (!f) return std::unexpected(f.error());
    auto member = f->required<std::string>("member");
    if (!member) return std::unexpected(member.error());
    auto name = f->required<std::string>("file_name");
    if (!name) return std::unexpected(name.error());
    return CatalogueMember{{std::move(*member), std::move(*name)}};
  }
};

struct CatalogueFile {
  PinnedFile value;
  static Result<CatalogueFile> from_json(const strict_json::Value& v) {
    auto f = strict_json::Fields::of(v, "struct PinnedFile", 3);
    if (!f) return std::unexpected(f.error());
    auto name = f->required<std::string>("file_name");
    if (!name) return std::unexpected(name.error());
    auto size = f->required<std::uint64_t>("size");
    if (!size) return std::unexpected(size.error());
    // A file may leave its digest out; it then becomes an empty string, and verify_pinned compares
    // the size alone. A source's digest must be present.
    auto sha = f->optional<std::string>("sha256");
    if (!sha) return std::unexpected(sha.error());
    return CatalogueFile{{std::move(*name), *size, sha->value_or("")}};
  }
};

struct CatalogueSource {
  ModelSource value;
  static Result<CatalogueSource> from_json(const strict_json::Value& v) {
    auto f = strict_json::Fields::of(v, "struct ModelSource", 5);
    if (!f) return std::unexpected(f.error());
    auto url = f->required<std::string>("url");
    if (!url) return std::unexpected(url.error());
    auto size = f->required<std::uint64_t>("size");
    if (!size) return std::unexpected(size.error());
    auto sha = f->required<std::string>("sha256");
    if (!sha) return std::unexpected(sha.error());
    auto members = f->optional<std::vector<CatalogueMember>>("members");
    if (!members) return std::unexpected(members.error());
    auto name = f->optional<std::string>("file_name");
    if (!name) return std::unexpected(name.error());
    // Filled by position, so the order must follow the fields of ModelSource; the members are
    // added below.
    ModelSource s{std::move(*url), *size, std::move(*sha), {}, std::move(*name)};
    // value_or returns a copy that lives for the whole loop, so its elements can be moved from.
    for (auto& m : members->value_or(std::vector<CatalogueMember>{})) s.members.push_back(std::move(m.value));
    return CatalogueSource{std::move(s)};
  }
};

}  // namespace

Result<Catalogue> read_catalogue(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::wrap(Error::from_errno(errno), "read diarization catalogue " + path.string()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = strict_json::parse(text);
  if (!doc) return fail(Error::wrap(std::move(doc.error()), "read diarization catalogue " + path.string()));
  auto f = strict_json::Fields::of(*doc, "struct Catalogue", 2);
  if (!f) return std::unexpected(f.error());
  auto files = f->required<std::vector<CatalogueFile>>("files");
  if (!files) return fail(Error::wrap(std::move(files.error()), "read diarization catalogue " + path.string()));
  auto sources = f->required<std::vector<CatalogueSource>>("sources");
  if (!sources) return fail(Error::wrap(std::move(sources.error()), "read diarization catalogue " + path.string()));

  Catalogue catalogue;
  for (auto& file : *files) catalogue.files.push_back(std::move(file.value));
  for (auto& source : *sources) catalogue.sources.push_back(std::move(source.value));
  for (const char* required : {"segmentation.onnx", "embedding.onnx"}) {
    if (pinned(catalogue, required) == nullptr) {
      return failf(ErrorKind::InvalidData, "diarization catalogue {} does not pin {}", path.string(), required);
    }
  }
  for (const auto& source : catalogue.sources) {
    // Equal sides mean both or neither. A name with members gives true == true, no name and no
    // members gives false == false, and both are refused; exactly one of them makes the sides
    // differ.
    if (source.file_name.has_value() == !source.members.empty()) {
      return failf(ErrorKind::InvalidData, "diarization catalogue source {} must give either a file name or members",
                   source.url);
    }
    for (const auto& name : provided_files(source)) {
      // A file without a pin would never be checked by check_models, and source_needed would ask
      // for its source on each download.
      if (pinned(catalogue, name) == nullptr) {
        return failf(ErrorKind::InvalidData, "diarization catalogue source {} provides {}, which is not pinned",
                     source.url, name);
      }
    }
  }
  return catalogue;
}

}  // namespace pelko::diarization
