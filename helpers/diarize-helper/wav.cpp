// Reading the prepared audio: a WAV file at 16 kHz (the application writes
// mono 32-bit float; other sample formats and channel counts are accepted and
// mixed down, a different rate is refused).

#include <sndfile.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "diarize.hpp"

namespace diarize {

std::vector<float> read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error("cannot read audio " + path.string() + ": " + sf_strerror(nullptr));
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  if (info.samplerate != 16000) {
    throw std::runtime_error("audio " + path.string() + " is at " + std::to_string(info.samplerate) +
                             " Hz; 16000 Hz is needed");
  }
  if (info.channels < 1) throw std::runtime_error("audio " + path.string() + " has no channels");
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  if (got != info.frames) throw std::runtime_error("audio " + path.string() + " ended early: " + sf_strerror(file));
  if (info.channels == 1) return interleaved;
  std::vector<float> mono(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < mono.size(); ++i) {
    double sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[i * info.channels + c];
    mono[i] = static_cast<float>(sum / info.channels);
  }
  return mono;
}

}  // namespace diarize
