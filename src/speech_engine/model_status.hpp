#pragma once
// The availability of one engine model, shared by every speech engine, and
// the UTF-8 checks their model records need.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace pelko::speech_engine {

struct ModelStatus {
  struct Available {};
  struct Missing {};
  struct Downloading {
    uint8_t progress = 0;
  };
  struct Error {
    std::string message;
  };
  struct Corrupted {
    uint64_t file_size = 0;
    uint64_t expected_min_size = 0;
  };
  // In this order: the order is the variant index.
  std::variant<Available, Missing, Downloading, Error, Corrupted> value;

  static ModelStatus available() { return {Available{}}; }
  static ModelStatus missing() { return {Missing{}}; }
  static ModelStatus downloading(uint8_t progress) { return {Downloading{progress}}; }
  static ModelStatus error(std::string message) { return {Error{std::move(message)}}; }
  static ModelStatus corrupted(uint64_t file_size, uint64_t expected_min_size) {
    return {Corrupted{file_size, expected_min_size}};
  }

  bool is_available() const { return std::holds_alternative<Available>(value); }

  // "Available", "Missing", {"Downloading":{"progress":N}}, {"Error":"text"},
  // {"Corrupted":{"file_size":N,"expected_min_size":M}}.
  nlohmann::ordered_json to_json() const;
  // The log text: the variant name; "Downloading { progress: 80 }",
  // "Corrupted { file_size: 1, expected_min_size: 2 }", "Error(\"text\")".
  std::string debug() const;
};

// Writes the status field of a model record; shared by every engine's record.
void serialize_status_field(nlohmann::ordered_json& record, const ModelStatus& status);


// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelko::speech_engine
