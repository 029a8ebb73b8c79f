#pragma once
// The application: plugins, shared state, the setup hook, window and run
// events, and the exit clean-up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

  // The diarization models' files and sources; unset: the published ones.
  std::optional<diarization::Catalogue> diarization_catalogue;
