/*
 * Joins two compile-time tables, one with what the user sees of each model and one with the pinned
 * size and digest of its file, into the record a download needs. The lookup finds the name in the
 * pinned table and takes the file name from the same index of the catalogue, so both tables must
 * keep the same order. Overrides are laid over the result last.
 */
#include "whisper_engine/catalog.hpp"

#include <array>

namespace pelko::whisper_engine {
namespace {

// Row i must describe the same model as row i of kManifest. A row added, removed or moved in only
// one table would pair a model's digest with another model's file name.
constexpr std::array<WhisperCatalogEntry, 12> kCatalog = {{
    {"tiny", "ggml-tiny.bin", "Decent", "Very Fast", 74, "Smallest model with the fastest processing"},
    {"base", "ggml-base.bin", "Good", "Fast", 142, "Small general-purpose model with fast processing"},
    {"small", "ggml-small.bin", "Good", "Medium", 466, "Mid-size model with moderate processing speed"},
    {"medium", "ggml-medium.bin", "High", "Slow", 1463, "Larger model with slower processing"},
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", "High", "Medium", 1549, "Large turbo model with moderate processing speed"},
    {"large-v3", "ggml-large-v3.bin", "High", "Slow", 2951, "Largest supported model with slower processing"},
    {"tiny-q5_1", "ggml-tiny-q5_1.bin", "Decent", "Very Fast", 31, "Quantized tiny model, ~50% faster processing"},
    {"base-q5_1", "ggml-base-q5_1.bin", "Good", "Fast", 57, "Quantized base model with fast processing"},
    {"small-q5_1", "ggml-small-q5_1.bin", "Good", "Fast", 181, "Quantized small model, faster than f16 version"},
    {"medium-q5_0", "ggml-medium-q5_0.bin", "High", "Medium", 514, "Quantized medium model with moderate processing speed"},
    {"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin", "High", "Medium", 547, "Quantized large model, best balance"},
    {"large-v3-q5_0", "ggml-large-v3-q5_0.bin", "High", "Slow", 1031, "Quantized large model with lower storage use than full precision"},
}};

// The size is in exact bytes, while the catalogue's is a rounded display figure: tiny has 77691713
// bytes here, about 74.09 MiB, and 74 there.
struct Pinned {
  std::string_view name;
  uint64_t size;
  std::string_view sha256;
};

// Sizes and digests of the files at WHISPER_MODEL_REVISION.
constexpr std::array<Pinned, 12> kManifest = {{
    {"tiny", 77691713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
    {"base", 147951465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
    {"small", 487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
    {"medium", 1533763059, "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
    {"large-v3-turbo", 1624555275, "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
    {"large-v3", 3095033483, "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
    {"tiny-q5_1", 32152673, "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7"},
    {"base-q5_1", 59707625, "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"},
    {"small-q5_1", 190085487, "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
    {"medium-q5_0", 539212467, "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f"},
    {"large-v3-turbo-q5_0", 574041195, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
    {"large-v3-q5_0", 1081140203, "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1"},
}};

constexpr std::string_view kRepository = "https://huggingface.co/ggerganov/whisper.cpp";

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const WhisperCatalogEntry> whisper_model_catalog() { return kCatalog; }

// Overrides are looked up only after the name has matched a pinned row, so an override alone
// cannot add a model.
std::optional<TrustedWhisperModel> trusted_whisper_model(std::string_view name, const ManifestOverrides& overrides) {
  for (size_t i = 0; i < kManifest.size(); ++i) {
    if (kManifest[i].name != name) continue;
    TrustedWhisperModel m;
    // For "tiny" this gives the repository, "/resolve/", the revision and "/ggml-tiny.bin". Naming
    // a fixed revision rather than a branch keeps the file in step with the pinned digest, so a
    // new revision needs new sizes and digests too.
    m.url = std::string(kRepository) + "/resolve/" + std::string(WHISPER_MODEL_REVISION) + "/" +
            std::string(kCatalog[i].file_name);
    m.size = kManifest[i].size;
    m.sha256 = std::string(kManifest[i].sha256);
    // Size and digest are replaced together because they describe one file. Without a URL in the
    // override the pinned address stays.
    if (auto it = overrides.find(name); it != overrides.end()) {
      m.size = it->second.size;
      m.sha256 = it->second.sha256;
      if (it->second.url) m.url = *it->second.url;
    }
    return m;
  }
  return std::nullopt;
}

}  // namespace pelko::whisper_engine
