/*
 * Answers lookups about the published model files from constant tables: which models are listed,
 * which files a layout has, and the size, digest and address of a file. The file name selects a
 * manifest row and the model name selects the v2 or v3 half of it. A caller's override is
 * consulted before the tables, for the size and digest as well as for the address.
 */
#include "parakeet_engine/catalog.hpp"


namespace pelko::parakeet_engine {
namespace {

// The sizes agree with the manifest in millions of bytes: the four int8 files of v3 add up to
// 670,619,706 bytes, shown as 670, and those of v2 to 661,331,448, shown as 661.
constexpr std::array<ParakeetCatalogEntry, 2> kCatalog = {{
    {"parakeet-tdt-0.6b-v3-int8", "Ultra Fast (v3)", 670, QuantizationType::Int8,
     "Real time on M4 Max, latest version with int8 quantization"},
    {"parakeet-tdt-0.6b-v2-int8", "Fast (v2)", 661, QuantizationType::Int8,
     "Previous version with int8 quantization and reduced storage use"},
}};

// Both versions publish the same file names, so one row carries the two sizes and digests side by
// side.
struct ManifestRow {
  std::string_view file;
  uint64_t v2_size;
  std::string_view v2_sha256;
  uint64_t v3_size;
  std::string_view v3_sha256;
};

// Size alone does not tell the versions apart: encoder-model.onnx has 41,770,866 bytes in both,
// with different digests.
constexpr std::array<ManifestRow, 7> kManifest = {{
    {"encoder-model.int8.onnx", 652184014, "3e0581fda6ab843888b51e56d7ee78b6d5bc3237ec113af1f732d1d5286aa155", 652183999,
     "6139d2fa7e1b086097b277c7149725edbab89cc7c7ae64b23c741be4055aff09"},
    {"decoder_joint-model.int8.onnx", 8998286, "a449f49acd68979d418651dd2dcb737cc0f1bf0225e009e29ee326354edbf7d3",
     18202004, "eea7483ee3d1a30375daedc8ed83e3960c91b098812127a0d99d1c8977667a70"},
    {"encoder-model.onnx", 41770866, "3987bcd28175d829d12888a996a84e8f62a0e374d9ffd640662c1515adc679d3", 41770866,
     "98a74b21b4cc0017c1e7030319a4a96f4a9506e50f0708f3a516d02a77c96bb1"},
    {"encoder-model.onnx.data", 2435420160, "4dab7362d4874d85965045b1e41b2d61dd2cc0fb25671a7f6b3dc47bf120cc41",
     2435420160, "9a22d372c51455c34f13405da2520baefb7125bd16981397561423ed32d24f36"},
    {"decoder_joint-model.onnx", 35792059, "cbb52a07bd70ab5b67f8439d4b3cd8704b18467b4430bcacb5adabe154b8d191", 72520893,
     "e978ddf6688527182c10fde2eb4b83068421648985ef23f7a86be732be8706c1"},
    {"nemo128.onnx", 139764, "a9fde1486ebfcc08f328d75ad4610c67835fea58c73ba57e3209a6f6cf019e9f", 139764,
     "a9fde1486ebfcc08f328d75ad4610c67835fea58c73ba57e3209a6f6cf019e9f"},
    {"vocab.txt", 9384, "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d", 93939,
     "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"},
}};

constexpr std::string_view kModelHost = "https://huggingface.co";
constexpr std::string_view kV2Repository = "istupakov/parakeet-tdt-0.6b-v2-onnx";
// The revision fixes which bytes the address delivers, so changing it means checking the sizes and
// digests of that version's column too.
constexpr std::string_view kV2Revision = "0bbb45a3365852604aef28b538a8f066f4ccaa85";
constexpr std::string_view kV3Repository = "istupakov/parakeet-tdt-0.6b-v3-onnx";
constexpr std::string_view kV3Revision = "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce";

// The dashes on both sides count: "parakeet-tdt-0.6b-v2-int8" matches, while a name that ends in
// "-v2" does not and is treated as v3.
bool is_v2(std::string_view model_name) { return model_name.find("-v2-") != std::string_view::npos; }

const ManifestRow* find_row(std::string_view file_name) {
  for (const auto& row : kManifest) {
    if (row.file == file_name) return &row;
  }
  return nullptr;
}

// The override of a published file, none for any other file.
const ParakeetFileOverride* find_override(const ParakeetManifestOverride& overrides, std::string_view model_name,
                                          std::string_view file_name) {
  // Checked first, so that an override can replace a published file's entry but never add a new
  // file.
  if (find_row(file_name) == nullptr) return nullptr;
  auto model = overrides.find(std::string(model_name));
  if (model == overrides.end()) return nullptr;
  auto file = model->second.find(std::string(file_name));
  // The pointer leads into the caller's map and is valid only as long as that entry is.
  return file == model->second.end() ? nullptr : &file->second;
}

}  // namespace

std::string_view to_string(QuantizationType q) { return q == QuantizationType::Int8 ? "Int8" : "FP32"; }

std::span<const ParakeetCatalogEntry> parakeet_model_catalog() { return kCatalog; }

bool is_parakeet_catalog_model(std::string_view name) {
  for (const auto& row : kCatalog) {
    if (row.name == name) return true;
  }
  return false;
}

std::span<const std::string_view> layout_files(QuantizationType q) {
  if (q == QuantizationType::Int8) return INT8_LAYOUT;
  return FP32_LAYOUT;
}

std::optional<TrustedArtifact> trusted_parakeet_file(std::string_view model_name, std::string_view file_name,
                                                     const ParakeetManifestOverride& overrides) {
  const ManifestRow* row = find_row(file_name);
  if (row == nullptr) return std::nullopt;
  // An override replaces size and digest together; the two are never mixed with the pinned ones.
  if (const auto* o = find_override(overrides, model_name, file_name)) return TrustedArtifact{o->size, o->sha256};
  if (is_v2(model_name)) return TrustedArtifact{row->v2_size, std::string(row->v2_sha256)};
  return TrustedArtifact{row->v3_size, std::string(row->v3_sha256)};
}

std::string parakeet_file_url(std::string_view model_name, std::string_view file_name,
                              const ParakeetManifestOverride& overrides) {
  // An override without an address still changes the size and digest, but the file is then fetched
  // from its published place. A file name outside the manifest is not refused here, only by
  // trusted_parakeet_file().
  if (const auto* o = find_override(overrides, model_name, file_name); o && o->url) return *o->url;
  const bool v2 = is_v2(model_name);
  return std::string(kModelHost) + "/" + std::string(v2 ? kV2Repository : kV3Repository) + "/resolve/" +
         std::string(v2 ? kV2Revision : kV3Revision) + "/" + std::string(file_name);
}

}  // namespace pelko::parakeet_engine
