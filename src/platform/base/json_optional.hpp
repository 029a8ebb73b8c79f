#pragma once
// An absent optional is written as JSON null, a present one as its value:
// `{"language", detection.language}` needs no hand-written "or null".
// The nlohmann-json we build with (3.11.2) has no such conversion of its own.

#include <optional>

#include <nlohmann/json.hpp>

namespace nlohmann {

template <class T>
struct adl_serializer<std::optional<T>> {
  template <class Json>
  static void to_json(Json& json, const std::optional<T>& value) {
    if (value) {
      json = *value;
    } else {
      json = nullptr;
    }
  }
};

}  // namespace nlohmann
