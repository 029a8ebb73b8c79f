/*
 * Works out who speaks when in 16 kHz audio with two ONNX models. The segmentation model marks the
 * local speakers in each frame of a series of windows, the embedding model turns each window
 * speaker's filter-bank rows into a vector, and clustering joins the vectors that sound like one
 * voice. diarize then lets the windows vote on every frame of the recording and cuts the outcome
 * into turns. The sessions and the settings read from the models sit in Models::Impl, which nearly
 * every step takes. model_inputs prepares the same inputs without the later steps, and
 * run_models_only replays just the model calls on them.
 */
#include "diarize.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace diarize {
namespace {

// Built on the first call and kept until the process exits, so both sessions share one environment
// that exists before they do.
Ort::Env& env() {
  static Ort::Env instance(ORT_LOGGING_LEVEL_ERROR, "diarize-helper");
  return instance;
}

Ort::SessionOptions session_options(const Options& options) {
  Ort::SessionOptions so;
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Zero or less leaves the thread count to ONNX Runtime.
  if (options.threads > 0) so.SetIntraOpNumThreads(options.threads);
  return so;
}

// A metadata value of the model as a number, or `fallback` when the model does
// not declare it.
double meta_number(Ort::Session& session, const char* key, double fallback) {
  // Declared before value, and so destroyed after it, because value hands its memory back through
  // this allocator.
  Ort::AllocatorWithDefaultOptions allocator;
  auto meta = session.GetModelMetadata();
  auto value = meta.LookupCustomMetadataMapAllocated(key, allocator);
  if (!value) return fallback;
  try {
    // stod reads a leading number and ignores what follows it; it throws only when there is none
    // or it does not fit a double.
    return std::stod(value.get());
  } catch (const std::exception&) {
    throw std::runtime_error(std::string("model metadata ") + key + " is not a number");
  }
}

// Like meta_number without the conversion; a key that is declared but empty gives the empty text,
// not the fallback.
std::string meta_text(Ort::Session& session, const char* key, const std::string& fallback) {
  Ort::AllocatorWithDefaultOptions allocator;
  auto meta = session.GetModelMetadata();
  auto value = meta.LookupCustomMetadataMapAllocated(key, allocator);
  return value ? std::string(value.get()) : fallback;
}

// Run at load time, so a wrong model file fails with a clear message and not at the first
// inference. The input must be the model's first one; the output may stand at any position.
void require_io(Ort::Session& session, const char* what, const char* input, const char* output) {
  Ort::AllocatorWithDefaultOptions allocator;
  if (session.GetInputCount() < 1 || std::string(session.GetInputNameAllocated(0, allocator).get()) != input) {
    throw std::runtime_error(std::string(what) + " model has no input named " + input);
  }
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    if (std::string(session.GetOutputNameAllocated(i, allocator).get()) == output) return;
  }
  throw std::runtime_error(std::string(what) + " model has no output named " + output);
}

}  // namespace

// Holds both sessions with the settings that go with them. The constructor throws on a model that
// does not fit, so the other functions can use the values without checking them again.
struct Models::Impl {
  Ort::Session segmentation{nullptr};
  Ort::Session embedding{nullptr};
  // Segmentation: samples per window, frames' receptive field and shift,
  // local speakers, and the speakers of each powerset class.
  int window = 160000;
  // Window, step, field and shift are all counted in samples: at 16 kHz the defaults are a 10 s
  // window moved by 1 s, with a frame about every 17 ms.
  int step = 16000;
  int field = 991;
  int shift = 270;
  int speakers = 3;
  // Indexed by the model's output class; each entry lists the local speakers who talk in that
  // class.
  std::vector<std::vector<int>> classes;
  // Embedding: filter-bank bins, whether samples are scaled to 16-bit range
  // first, whether each region's mean is taken off.
  int bins = 80;
  bool scale_samples = false;
  bool subtract_mean = true;

  Impl(const std::filesystem::path& seg, const std::filesystem::path& emb, const Options& options)
      : segmentation(env(), seg.c_str(), session_options(options)),
        embedding(env(), emb.c_str(), session_options(options)) {
    require_io(segmentation, "segmentation", "x", "y");
    require_io(embedding, "embedding", "x", "embedding");
    window = static_cast<int>(meta_number(segmentation, "window_size", 160000));
    step = static_cast<int>(meta_number(segmentation, "window_shift", window / 10.0));
    field = static_cast<int>(meta_number(segmentation, "receptive_field_size", 991));
    shift = static_cast<int>(meta_number(segmentation, "receptive_field_shift", 270));
    speakers = static_cast<int>(meta_number(segmentation, "num_speakers", 3));
    const int max_together = static_cast<int>(meta_number(segmentation, "powerset_max_classes", 2));
    // A window must be longer than one receptive field to give a frame, and step and shift are
    // divisors later. More than two speakers at once is refused because only single speakers and
    // pairs are listed below.
    if (window <= field || step <= 0 || shift <= 0 || speakers < 1 || max_together < 1 || max_together > 2) {
      throw std::runtime_error("segmentation model metadata is out of range");
    }
    // The powerset classes in the order the model was trained with: nobody,
    // each speaker alone, then each pair.
    classes.push_back({});
    // Three speakers with pairs give 1 + 3 + 3 = 7 classes: none, 0, 1, 2, 0+1, 0+2, 1+2. Class 5
    // therefore means speakers 0 and 2. Another order would credit speech to the wrong speaker
    // without any error.
    for (int s = 0; s < speakers; ++s) classes.push_back({s});
    if (max_together == 2) {
      for (int a = 0; a < speakers; ++a) {
        for (int b = a + 1; b < speakers; ++b) classes.push_back({a, b});
      }
    }
    const auto dims = embedding.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // The third dimension is the number of bins; a model that leaves it dynamic reports no
    // positive size, and the default stays.
    if (dims.size() == 3 && dims[2] > 0) bins = static_cast<int>(dims[2]);
    // A declared 0 means that the model was trained on 16-bit sample values; a missing key counts
    // as 1, so samples stay as they are.
    scale_samples = meta_number(embedding, "normalize_samples", 1) == 0;
    subtract_mean = meta_text(embedding, "feature_normalize_type", "global-mean") == "global-mean";
  }
};

Models::Models(const std::filesystem::path& segmentation, const std::filesystem::path& embedding,
               const Options& options)
    : impl_(std::make_unique<Impl>(segmentation, embedding, options)) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
Models::~Models() = default;

namespace {

// The activity of all windows in one flat array, which holds 1 where a local speaker talks.
// Speaker numbers mean something only inside their window: speaker 0 of two windows may be two
// people.
struct Segmentation {
  int windows = 0;
  int frames = 0;  // per window
  std::vector<std::uint8_t> active;  // [window][frame][speaker]
  std::vector<int> offset;           // first global frame of each window

  bool at(int w, int f, int s, int speakers) const {
    // With 500 frames and 3 speakers, window 1, frame 2, speaker 1 is at (500 + 2) * 3 + 1 = 1507.
    // The cast comes first so that the product does not overflow int.
    return active[(static_cast<std::size_t>(w) * frames + f) * speakers + s] != 0;
  }
};

int window_count(std::size_t samples, const Models::Impl& m) {
  if (samples <= static_cast<std::size_t>(m.window)) return 1;
  // Rounds up so that the last window reaches the end: 200000 samples with the defaults give 1 +
  // 55999 / 16000 = 4 windows, the last starting at 48000 and padded with 8000 zeros.
  return 1 + static_cast<int>((samples - m.window + m.step - 1) / m.step);
}

// Writes window `w` of the samples into `out` (m.window values), zeros past
// the end of the audio.
void fill_window(std::span<const float> samples, const Models::Impl& m, int w, float* out) {
  const std::size_t start = static_cast<std::size_t>(w) * m.step;
  std::size_t n = 0;
  // A window starting past the end copies nothing and comes out as all zeros.
  if (start < samples.size()) {
    n = std::min<std::size_t>(m.window, samples.size() - start);
    std::copy_n(samples.begin() + start, n, out);
  }
  std::fill(out + n, out + m.window, 0.0f);
}

std::vector<float> window_samples(std::span<const float> samples, const Models::Impl& m, int w) {
  std::vector<float> out(m.window);
  fill_window(samples, m, w, out.data());
  return out;
}

// Runs the segmentation model over a batch of `count` windows; returns its
// output tensor [count, frames, classes], read where ONNX Runtime left it,
// and the number of frames.
Ort::Value run_segmentation(Models::Impl& m, const float* batch, int count, int* frames) {
  const std::array<std::int64_t, 3> shape{count, 1, m.window};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor uses the caller's buffer without copying it, so the buffer must stay alive until
  // Run returns. The cast is there because the API takes a non-const pointer, though an input is
  // only read.
  auto input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(batch),
                                               static_cast<std::size_t>(count) * m.window, shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  auto out = m.segmentation.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  const auto dims = out[0].GetTensorTypeAndShapeInfo().GetShape();
  // The class count must match the table, since segment uses the winning class as an index into
  // m.classes.
  if (dims.size() != 3 || dims[0] != count || dims[2] != static_cast<std::int64_t>(m.classes.size())) {
    throw std::runtime_error("segmentation model output has an unexpected shape");
  }
  *frames = static_cast<int>(dims[1]);
  // The returned value owns the scores, so the caller has to keep it while reading through its
  // data pointer.
  return std::move(out[0]);
}

// Runs the windows batch by batch, takes the best class of each frame and marks that class's
// speakers as active.
Segmentation segment(Models::Impl& m, std::span<const float> samples, const Options& options) {
  Segmentation seg;
  seg.windows = window_count(samples.size(), m);
  const int batch = std::max(1, options.batch);
  // One batch buffer for the whole run, each window written into its place.
  std::vector<float> input(static_cast<std::size_t>(std::min(batch, seg.windows)) * m.window);
  for (int first = 0; first < seg.windows; first += batch) {
    // The last batch may be smaller: 10 windows in batches of 4 run as 4, 4 and 2.
    const int count = std::min(batch, seg.windows - first);
    for (int b = 0; b < count; ++b) fill_window(samples, m, first + b, input.data() + static_cast<std::size_t>(b) * m.window);
    int frames = 0;
    const auto output = run_segmentation(m, input.data(), count, &frames);
    const float* scores = output.GetTensorData<float>();
    // The number of frames per window is known only from the first output, so the array is sized
    // here.
    if (seg.frames == 0) {
      seg.frames = frames;
      seg.active.assign(static_cast<std::size_t>(seg.windows) * frames * m.speakers, 0);
    }
    const std::size_t classes = m.classes.size();
    for (int b = 0; b < count; ++b) {
      for (int f = 0; f < frames; ++f) {
        const float* row = scores + (static_cast<std::size_t>(b) * frames + f) * classes;
        // On a tie max_element returns the first, so silence, class 0, wins over any speaker with
        // the same score.
        const auto best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
        for (int s : m.classes[best]) {
          seg.active[(static_cast<std::size_t>(first + b) * frames + f) * m.speakers + s] = 1;
        }
      }
    }
  }
  for (int w = 0; w < seg.windows; ++w) {
    // Worked out from w each time, so rounding errors do not add up: with the defaults, window 1
    // starts at frame 59 (59.26) and window 2 at 119 (118.52).
    seg.offset.push_back(static_cast<int>(std::lround(static_cast<double>(w) * m.step / m.shift)));
  }
  return seg;
}

// One local speaker of one window with enough speech for an embedding.
struct Region {
  int window = 0;
  int speaker = 0;
  std::vector<float> features;  // [frames, bins]
};

// The filter-bank rows whose centres fall within the frames where the local
// speaker talks (alone, when that gives enough speech), less their mean.
std::vector<Region> regions(const Models::Impl& m, const Segmentation& seg, const std::vector<float>& bank,
                            int bank_frames, const Options& options) {
  std::vector<Region> out;
  // Rounded up: 0.5 s with a shift of 270 is 29.6 frames, so 30 are needed.
  const int min_frames = static_cast<int>(std::ceil(options.min_turn_s * 16000.0 / m.shift));
  for (int w = 0; w < seg.windows; ++w) {
    for (int s = 0; s < m.speakers; ++s) {
      std::vector<int> all, alone;
      for (int f = 0; f < seg.frames; ++f) {
        if (!seg.at(w, f, s, m.speakers)) continue;
        all.push_back(f);
        bool others = false;
        for (int o = 0; o < m.speakers; ++o) others = others || (o != s && seg.at(w, f, o, m.speakers));
        if (!others) alone.push_back(f);
      }
      // Frames without overlap are preferred because they carry one voice only. A speaker below
      // the minimum even with overlap gets no region, and so no cluster later.
      const auto& frames = static_cast<int>(alone.size()) >= min_frames ? alone : all;
      if (static_cast<int>(frames.size()) < min_frames) continue;

      Region r{w, s, {}};
      // The last filter-bank row taken, so that neighbouring frames do not add the same row twice.
      int last = -1;
      for (int f : frames) {
        // The frame's middle in samples from the start of the recording; it stands for half a
        // shift on either side.
        const double centre = static_cast<double>(w) * m.step + f * m.shift + m.field / 2.0;
        const double lo = centre - m.shift / 2.0, hi = centre + m.shift / 2.0;
        // Row t is centred on sample 160 * t + 200. Frame 10 of window 0 has its centre at 3195.5
        // and covers 3060.5 to 3330.5, which takes rows 18 and 19.
        const int first_row = std::max({0, last + 1, static_cast<int>(std::ceil((lo - 200.0) / 160.0))});
        // The small subtraction leaves a row centred exactly on the upper edge to the next frame.
        // The limit to the last row matters for windows padded past the end of the audio.
        const int last_row = std::min(bank_frames - 1, static_cast<int>(std::floor((hi - 200.0 - 1e-9) / 160.0)));
        for (int t = first_row; t <= last_row; ++t) {
          r.features.insert(r.features.end(), bank.begin() + static_cast<std::size_t>(t) * m.bins,
                            bank.begin() + static_cast<std::size_t>(t + 1) * m.bins);
          last = t;
        }
      }
      const std::size_t rows = r.features.size() / m.bins;
      // Taking the mean off a single row would leave nothing but zeros.
      if (rows < 2) continue;
      if (m.subtract_mean) {
        // The mean is taken per bin over the region's rows, which removes a constant colouring of
        // the spectrum.
        for (int b = 0; b < m.bins; ++b) {
          double mean = 0;
          for (std::size_t t = 0; t < rows; ++t) mean += r.features[t * m.bins + b];
          mean /= static_cast<double>(rows);
          for (std::size_t t = 0; t < rows; ++t) r.features[t * m.bins + b] -= static_cast<float>(mean);
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The region's embedding, as the output tensor ONNX Runtime wrote it.
Ort::Value embed(Models::Impl& m, const std::vector<float>& features) {
  // Features must hold whole rows of m.bins values, as regions builds them.
  const std::int64_t rows = static_cast<std::int64_t>(features.size() / m.bins);
  const std::array<std::int64_t, 3> shape{1, rows, m.bins};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  auto input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(features.data()), features.size(),
                                               shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"embedding"};
  auto out = m.embedding.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  return std::move(out[0]);
}

void normalise(std::vector<double>& v) {
  double norm = 0;
  for (double x : v) norm += x * x;
  norm = std::sqrt(norm);
  // A vector of practically zero length stays as it is instead of being divided by zero;
  // cosine_distance handles it.
  if (norm > 1e-12) {
    for (double& x : v) x /= norm;
  }
}

// 0 for the same direction, 1 for unrelated, 2 for opposite: (1,0) and (1,1) give 1 - 1/sqrt(2) =
// 0.29. Lengths are divided out because cluster passes sums, which are not unit vectors. Both
// vectors must have the same size.
double cosine_distance(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A vector without direction counts as unrelated to everything.
  if (na <= 1e-24 || nb <= 1e-24) return 1.0;
  return 1.0 - dot / std::sqrt(na * nb);
}

// Agglomerative clustering: clusters are the sums of their members' unit
// embeddings, the closest pair by cosine distance is merged while it is
// closer than the threshold. Each cluster remembers its nearest neighbour, so
// a merge costs one pass over the others.
std::vector<int> cluster(const std::vector<std::vector<double>>& embeddings, double threshold) {
  const int n = static_cast<int>(embeddings.size());
  // A sum points the same way as the mean, and with unit inputs each member has equal weight.
  std::vector<std::vector<double>> sums = embeddings;
  // The cluster each embedding belongs to, named by the index of the slot that survived the
  // merges.
  std::vector<int> owner(n);
  std::iota(owner.begin(), owner.end(), 0);
  std::vector<bool> alive(n, true);
  std::vector<int> nearest(n, -1);
  std::vector<double> distance(n, std::numeric_limits<double>::infinity());
  // Finds the nearest living cluster from scratch; with no other left, nearest stays -1 and the
  // distance infinite.
  auto rescan = [&](int i) {
    nearest[i] = -1;
    distance[i] = std::numeric_limits<double>::infinity();
    for (int j = 0; j < n; ++j) {
      if (j == i || !alive[j]) continue;
      const double d = cosine_distance(sums[i], sums[j]);
      if (d < distance[i]) {
        distance[i] = d;
        nearest[i] = j;
      }
    }
  };
  for (int i = 0; i < n; ++i) rescan(i);
  for (;;) {
    int a = -1;
    // Picks the cluster with the smallest remembered distance; a stays -1 when no pair is left,
    // which also covers empty input.
    for (int i = 0; i < n; ++i) {
      if (alive[i] && nearest[i] >= 0 && (a < 0 || distance[i] < distance[a])) a = i;
    }
    // A pair exactly at the threshold is not merged.
    if (a < 0 || distance[a] >= threshold) break;
    const int b = nearest[a];
    for (std::size_t k = 0; k < sums[a].size(); ++k) sums[a][k] += sums[b][k];
    alive[b] = false;
    for (int& o : owner) {
      if (o == b) o = a;
    }
    for (int i = 0; i < n; ++i) {
      if (!alive[i] || i == a) continue;
      // A remembered neighbour that was a or b is out of date, since a has moved and b is gone, so
      // only a full search will do. For the others only the distance to the new a can have
      // changed.
      if (nearest[i] == a || nearest[i] == b) {
        rescan(i);
      } else {
        const double d = cosine_distance(sums[i], sums[a]);
        if (d < distance[i]) {
          distance[i] = d;
          nearest[i] = a;
        }
      }
    }
    // Comes last because the new sum makes all of a's own distances stale.
    rescan(a);
  }
  // Clusters numbered 0, 1, ... in order of their first member.
  std::vector<int> number(n, -1);
  int next = 0;
  std::vector<int> labels(n);
  for (int i = 0; i < n; ++i) {
    // Owners 0, 1, 0, 3 become labels 0, 1, 0, 2: no gaps, which the cluster count in diarize
    // relies on.
    if (number[owner[i]] < 0) number[owner[i]] = next++;
    labels[i] = number[owner[i]];
  }
  return labels;
}

struct Span {
  int first = 0;  // global frames, inclusive
  int last = 0;
};

// The filter banks the embedding model expects: over 16-bit sample values
// when the model was trained on those.
std::vector<float> model_fbank(const Models::Impl& m, std::span<const float> samples, int* frames) {
  if (!m.scale_samples) return fbank(samples, m.bins, frames);
  std::vector<float> scaled(samples.begin(), samples.end());
  for (float& x : scaled) x *= 32768.0f;
  return fbank(scaled, m.bins, frames);
}

}  // namespace

// Follows diarize up to the regions. The segmentation model has to run here as well, because its
// output decides which rows form a region.
ModelInputs model_inputs(Models& models, std::span<const float> samples, const Options& options) {
  auto& m = models.impl();
  ModelInputs inputs;
  inputs.window = m.window;
  inputs.bins = m.bins;
  for (int w = 0; w < window_count(samples.size(), m); ++w) inputs.windows.push_back(window_samples(samples, m, w));
  const Segmentation seg = segment(m, samples, options);
  int bank_frames = 0;
  const auto bank = model_fbank(m, samples, &bank_frames);
  for (auto& r : regions(m, seg, bank, bank_frames, options)) inputs.regions.push_back(std::move(r.features));
  return inputs;
}

// Runs both models and drops their outputs. The inputs must come from model_inputs with the same
// models, since each window is copied into a slot of m.window values.
void run_models_only(Models& models, const ModelInputs& inputs, int batch) {
  auto& m = models.impl();
  const int windows = static_cast<int>(inputs.windows.size());
  batch = std::max(1, batch);
  std::vector<float> input(static_cast<std::size_t>(std::min(batch, std::max(windows, 1))) * m.window);
  for (int first = 0; first < windows; first += batch) {
    const int count = std::min(batch, windows - first);
    for (int b = 0; b < count; ++b)
      std::copy(inputs.windows[first + b].begin(), inputs.windows[first + b].end(),
                input.begin() + static_cast<std::ptrdiff_t>(b) * m.window);
    int frames = 0;
    (void)run_segmentation(m, input.data(), count, &frames);
  }
  for (const auto& r : inputs.regions) (void)embed(m, r);
}

Result diarize(Models& models, std::span<const float> samples, const Options& options) {
  auto& m = models.impl();
  Result result;
  // Too short for a single frame; without this return the unsigned subtraction for total below
  // would wrap around.
  if (samples.size() < static_cast<std::size_t>(m.field)) return result;

  const Segmentation seg = segment(m, samples, options);
  int bank_frames = 0;
  const auto bank = model_fbank(m, samples, &bank_frames);
  const auto found = regions(m, seg, bank, bank_frames, options);
  if (found.empty()) return result;

  std::vector<std::vector<double>> embeddings;
  for (const auto& r : found) {
    const auto e = embed(m, r.features);
    const float* values = e.GetTensorData<float>();
    std::vector<double> v(values, values + e.GetTensorTypeAndShapeInfo().GetElementCount());
    normalise(v);
    embeddings.push_back(std::move(v));
  }
  const auto labels = cluster(embeddings, options.cluster_threshold);
  // Labels run from 0 without gaps, so the highest plus one is the count.
  const int clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;

  // Frames of the whole recording: how many windows cover each, how many
  // speakers they hear in it on average, and how often each cluster talks.
  const int total = static_cast<int>((samples.size() - m.field) / m.shift) + 1;
  // With the defaults, 160000 samples give (160000 - 991) / 270 + 1 = 589 frames.
  std::vector<int> cover(total, 0);
  std::vector<double> heard(total, 0.0);
  std::vector<std::vector<double>> score(clusters, std::vector<double>(total, 0.0));
  // -1 marks a local speaker without a region: it still counts towards how many are heard, but
  // votes for no cluster.
  std::vector<std::vector<int>> cluster_of(seg.windows, std::vector<int>(m.speakers, -1));
  for (std::size_t i = 0; i < found.size(); ++i) cluster_of[found[i].window][found[i].speaker] = labels[i];
  for (int w = 0; w < seg.windows; ++w) {
    for (int f = 0; f < seg.frames; ++f) {
      const int g = seg.offset[w] + f;
      // The padded end of a window reaches past the recording, and later frames only lie further
      // out.
      if (g >= total) break;
      ++cover[g];
      // Two local speakers of one window can fall into the same cluster. Counting them once keeps
      // a score from exceeding the number of windows covering the frame.
      std::vector<bool> counted(clusters, false);
      for (int s = 0; s < m.speakers; ++s) {
        if (!seg.at(w, f, s, m.speakers)) continue;
        heard[g] += 1.0;
        const int c = cluster_of[w][s];
        if (c >= 0 && !counted[c]) {
          score[c][g] += 1.0;
          counted[c] = true;
        }
      }
    }
  }

  // Each frame goes to the clusters heard most in it, as many as its windows
  // hear speakers on average.
  std::vector<std::vector<bool>> talks(clusters, std::vector<bool>(total, false));
  std::vector<int> order(clusters);
  for (int g = 0; g < total; ++g) {
    if (cover[g] == 0) continue;
    // 14 speakers heard over 10 windows give 1.4, so one talks; 15 give 1.5, which rounds to two.
    const int speaking = static_cast<int>(std::lround(heard[g] / cover[g]));
    std::iota(order.begin(), order.end(), 0);
    // Starting from ascending order, the stable sort gives ties to the lower cluster number.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a][g] > score[b][g]; });
    for (int k = 0; k < std::min(speaking, clusters); ++k) {
      // A cluster without a vote is not chosen, even if the average asks for more speakers.
      if (score[order[k]][g] > 0) talks[order[k]][g] = true;
    }
  }

  const double frame_s = static_cast<double>(m.shift) / 16000.0;
  const double duration_s = static_cast<double>(samples.size()) / 16000.0;
  // A frame lasts one shift around the middle of its receptive field: frame 100 starts at 27000 +
  // 495.5 - 135 = 27360.5 samples, or 1.71 s.
  auto start_of = [&](int g) { return (g * m.shift + m.field / 2.0 - m.shift / 2.0) / 16000.0; };
  std::vector<std::pair<Turn, int>> turns;  // turn, cluster
  for (int c = 0; c < clusters; ++c) {
    std::vector<Span> spans;
    for (int g = 0; g < total; ++g) {
      if (!talks[c][g]) continue;
      if (!spans.empty() && spans.back().last == g - 1) {
        spans.back().last = g;
      } else {
        spans.push_back({g, g});
      }
    }
    // Short pauses inside one speaker's speech are not turns of their own.
    std::vector<Span> joined;
    for (const auto& s : spans) {
      // Ends are inclusive: from frame 40 to frame 50 there are 9 silent frames, about 0.15 s, and
      // the two join if that is below min_gap_s.
      if (!joined.empty() && (s.first - joined.back().last - 1) * frame_s < options.min_gap_s) {
        joined.back().last = s.last;
      } else {
        joined.push_back(s);
      }
    }
    for (const auto& s : joined) {
      const double start = std::max(0.0, start_of(s.first));
      // One frame is added because last is itself part of the turn.
      const double end = std::min(duration_s, start_of(s.last) + frame_s);
      // Checked after joining, so short pieces with small pauses between them can still make a
      // turn.
      if (end - start < options.min_turn_s) continue;
      double sum = 0;
      int n = 0;
      for (int g = s.first; g <= s.last; ++g) {
        // Leaves out the bridged pauses. The confidence is the average share of windows that heard
        // the cluster: 8 of 10 and 6 of 10 give 0.7.
        if (talks[c][g] && cover[g] > 0) {
          sum += score[c][g] / cover[g];
          ++n;
        }
      }
      Turn t;
      t.start_ms = std::llround(start * 1000.0);
      t.end_ms = std::llround(end * 1000.0);
      // Rounding to milliseconds can leave a very short turn empty.
      if (t.end_ms <= t.start_ms) continue;
      t.confidence = n > 0 ? std::clamp(sum / n, 0.0, 1.0) : 0.0;
      turns.push_back({t, c});
    }
  }
  std::stable_sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) {
    return a.first.start_ms != b.first.start_ms ? a.first.start_ms < b.first.start_ms : a.first.end_ms < b.first.end_ms;
  });
  // Speakers numbered by their first turn.
  std::vector<int> number(clusters, -1);
  for (auto& [t, c] : turns) {
    // A cluster whose turns were all dropped gets no number and is not counted as a speaker.
    if (number[c] < 0) number[c] = result.speakers++;
    t.speaker = number[c];
    result.turns.push_back(t);
  }
  return result;
}

}  // namespace diarize
