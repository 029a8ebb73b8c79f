#pragma once
// The diarization pipeline of diarize-helper, on ONNX Runtime:
//
//  1. The segmentation model (pyannote segmentation 3.0 as exported for ONNX:
//     input "x" [N, 1, T] samples, output "y" [N, F, C] powerset
//     log-probabilities) runs over sliding windows (10 s, moved by 1 s). Each
//     frame's most likely powerset class says which of the window's local
//     speakers talk in it.
//  2. One embedding per speech region, a local speaker within one window:
//     the embedding model (3D-Speaker CAM++: input "x" [N, T, 80] Kaldi-style
//     log-mel filter banks, output "embedding" [N, D]) over the filter-bank
//     frames of the region, less their mean.
//  3. Agglomerative clustering of the embeddings by cosine distance (average
//     distance between clusters, computed on their mean directions) into
//     speakers.
//  4. Each frame goes to the speakers whose regions cover it in most of its
//     windows, as many as the windows say talk at once; runs of frames become
//     turns in milliseconds, short gaps bridged and short bursts dropped.
//
// Window, frame and feature parameters come from the models' metadata where
// they declare them, else from the published models' values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace diarize {

struct Turn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  int speaker = 0;  // 0-based, in order of first appearance
  double confidence = 0.0;
};

struct Result {
  std::vector<Turn> turns;  // by start
  int speakers = 0;
};

struct Options {
  // Cosine distance below which clusters are merged.
  double cluster_threshold = 0.5;
  // Gaps in one speaker's speech shorter than this are bridged; turns
  // shorter than min_turn_s are then dropped.
  double min_gap_s = 0.5;
  double min_turn_s = 0.3;
  // Segmentation windows run in batches of this many.
  int batch = 4;
  int threads = 0;  // ONNX Runtime's intra-op threads; 0 lets it choose
};

// Mono 16 kHz samples of a WAV file; throws std::runtime_error with a message.
std::vector<float> read_wav(const std::filesystem::path& path);

// Kaldi-compatible log-mel filter banks (25 ms frames every 10 ms, povey
// window, pre-emphasis 0.97, DC removed, 512-point FFT, power spectrum,
// `bins` mel bins from 20 Hz to the Nyquist frequency, no dither, frames
// only where they fit); row-major [frames, bins].
std::vector<float> fbank(std::span<const float> samples, int bins, int* frames);

// The two models, opened once.
class Models {
 public:
  Models(const std::filesystem::path& segmentation, const std::filesystem::path& embedding, const Options& options);
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

Result diarize(Models& models, std::span<const float> samples, const Options& options = {});

// What the pipeline hands to the models, for measuring the models alone: the
// segmentation windows (each [window] samples) and the embedding inputs
// ([frames, bins] each) of the same run.
struct ModelInputs {
  int window = 0;
  std::vector<std::vector<float>> windows;
  int bins = 0;
  std::vector<std::vector<float>> regions;
};
ModelInputs model_inputs(Models& models, std::span<const float> samples, const Options& options = {});

// Runs the segmentation model over `inputs.windows` in batches of `batch`, and
// the embedding model over each region: the models' share of a run.
void run_models_only(Models& models, const ModelInputs& inputs, int batch);

}  // namespace diarize
