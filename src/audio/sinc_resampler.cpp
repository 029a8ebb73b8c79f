#include "audio/sinc_resampler.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

namespace pelko::audio {
namespace {

// Per-position coefficient sets are precomputed when the ratio's positions
// repeat within this many floats (44.1 -> 48 kHz: 160 positions x 256 taps);
// otherwise each output interpolates its coefficients from the table.
constexpr std::size_t kMaxPhaseFloats = std::size_t{1} << 20;
// Blocks up to this size get the aligned copies of the input (see State).
constexpr std::size_t kMaxLanedBlock = 4096;

// The windowed sinc, tabulated at fractional positions p / os for p in
// [-1, os + 1], so that a cubic through four neighbours exists for every
// position in [0, 1). Row p holds the taps for input offset p / os.
struct SincTable {
  std::size_t taps;
  std::size_t oversampling;
  std::vector<float> rows;
  const float* row(long p) const { return rows.data() + static_cast<std::size_t>(p + 1) * taps; }
};

double windowed_sinc(double tau, double cutoff, double taps) {
  const double half = taps / 2.0;
  if (tau <= -half || tau >= half) return 0.0;
  const double x = (tau + half) / taps;
  using std::numbers::pi;
  const double bh = 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
                    0.01168 * std::cos(6 * pi * x);
  const double arg = 2.0 * cutoff * tau;
  const double sinc = arg == 0.0 ? 1.0 : std::sin(pi * arg) / (pi * arg);
  return 2.0 * cutoff * sinc * bh * bh;
}

std::shared_ptr<const SincTable> build_table(std::size_t taps, double cutoff) {
  auto table = std::make_shared<SincTable>();
  table->taps = taps;
  table->oversampling = taps;
  const std::size_t os = taps;
  table->rows.resize((os + 3) * taps);
  std::vector<double> row(taps);
  for (long p = -1; p <= static_cast<long>(os) + 1; ++p) {
    const double f = static_cast<double>(p) / static_cast<double>(os);
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      row[k] = windowed_sinc(f + static_cast<double>(taps) / 2.0 - 1.0 - static_cast<double>(k), cutoff,
                             static_cast<double>(taps));
      sum += row[k];
    }
    // Unit gain at every position: a constant signal stays constant.
    float* out = table->rows.data() + static_cast<std::size_t>(p + 1) * taps;
    for (std::size_t k = 0; k < taps; ++k) out[k] = static_cast<float>(row[k] / sum);
  }
  return table;
}

// Tables are immutable and shared by every resampler of the process: building
// one costs a few milliseconds, and the one-shot form makes a resampler per call.
std::shared_ptr<const SincTable> shared_table(std::size_t taps, double cutoff) {
  static std::mutex mutex;
  static std::map<std::pair<std::size_t, double>, std::shared_ptr<const SincTable>> tables;
  std::lock_guard lock(mutex);
  auto& slot = tables[{taps, cutoff}];
  if (!slot) slot = build_table(taps, cutoff);
  return slot;
}

// The coefficients for fractional input position `f` in [0, 1).
void coefficients(const SincTable& t, SincInterpolation interpolation, double f, float* out) {
  const double x = f * static_cast<double>(t.oversampling);
  const long p = std::min(static_cast<long>(x), static_cast<long>(t.oversampling) - 1);
  const float u = static_cast<float>(x - static_cast<double>(p));
  const std::size_t n = t.taps;
  if (interpolation == SincInterpolation::Linear) {
    const float* a = t.row(p);
    const float* b = t.row(p + 1);
    for (std::size_t k = 0; k < n; ++k) out[k] = a[k] + u * (b[k] - a[k]);
    return;
  }
  // Cubic through the positions p-1, p, p+1, p+2 (Lagrange form).
  const float w0 = -u * (u - 1) * (u - 2) / 6;
  const float w1 = (u + 1) * (u - 1) * (u - 2) / 2;
  const float w2 = -(u + 1) * u * (u - 2) / 2;
  const float w3 = (u + 1) * u * (u - 1) / 6;
  const float *r0 = t.row(p - 1), *r1 = t.row(p), *r2 = t.row(p + 1), *r3 = t.row(p + 2);
  for (std::size_t k = 0; k < n; ++k) out[k] = w0 * r0[k] + w1 * r1[k] + w2 * r2[k] + w3 * r3[k];
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float sum = _mm_cvtss_f32(h);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float dot_sse(const float* a, const float* b, std::size_t n) {
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8)));
    s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12)));
  }
  __m128 h = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float sum = _mm_cvtss_f32(h);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

using DotFn = float (*)(const float*, const float*, std::size_t);
DotFn pick_dot() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? dot_avx2 : dot_sse;
}
const DotFn kDot = pick_dot();

}  // namespace

struct SincResampler::State {
  std::uint64_t source = 0;  // the rates divided by their greatest common divisor
  std::uint64_t target = 0;
  SincPreset preset{};
  std::size_t block = 0;
  std::shared_ptr<const SincTable> table;
  // target x taps coefficients, or empty. Cache-line aligned: every row
  // starts a line (taps are a multiple of 16), so no coefficient load is split.
  std::unique_ptr<float[], decltype(&std::free)> phases{nullptr, &std::free};
  std::vector<float> scratch;  // one coefficient set when there are no phases
  std::vector<float> buffer;   // taps - 1 samples of history, then the block
  // For small blocks, eight copies of `buffer`, copy c shifted by c floats,
  // so that every window can be read from a copy where it starts on a 32-byte
  // boundary: no load of the inner product then straddles two cache lines.
  std::unique_ptr<float[], decltype(&std::free)> lanes{nullptr, &std::free};
  std::size_t lane_stride = 0;

  const float* window(std::uint64_t start) const {
    if (!lanes) return buffer.data() + start;
    const std::size_t c = (8 - start % 8) % 8;
    return lanes.get() + c * lane_stride + c + start;
  }
  std::uint64_t next = 0;      // last input index of the next output, relative to the block
  std::uint64_t remainder = 0; // its fractional position, in units of 1 / target

  const float* coeffs_for(std::uint64_t r) {
    const std::size_t taps = preset.sinc_len;
    if (phases) return phases.get() + r * taps;
    coefficients(*table, preset.interpolation, static_cast<double>(r) / static_cast<double>(target), scratch.data());
    return scratch.data();
  }
};

SincPreset select_sinc_preset(double ratio) {
  if (ratio >= 2.0) return {512, SincInterpolation::Cubic};
  if (ratio >= 1.5) return {384, SincInterpolation::Cubic};
  if (ratio >= 1.0) return {256, SincInterpolation::Linear};
  if (ratio > 0.5) return {384, SincInterpolation::Linear};
  return {512, SincInterpolation::Cubic};
}

Result<SincResampler> SincResampler::create(std::uint32_t source_rate, std::uint32_t target_rate,
                                            std::size_t block_size) {
  return create(source_rate, target_rate,
                select_sinc_preset(static_cast<double>(target_rate) / static_cast<double>(source_rate)), block_size);
}

Result<SincResampler> SincResampler::create(std::uint32_t source_rate, std::uint32_t target_rate, SincPreset preset,
                                            std::size_t block_size) {
  if (source_rate == 0 || target_rate == 0)
    return failf(ErrorKind::InvalidData, "Invalid resampling rates: {} Hz to {} Hz", source_rate, target_rate);
  if (block_size == 0) return fail("Resampler block size must not be zero", ErrorKind::InvalidData);
  if (preset.sinc_len < 4 || preset.sinc_len % 2 != 0)
    return failf(ErrorKind::InvalidData, "Invalid sinc length: {}", preset.sinc_len);
  auto s = std::make_unique<State>();
  const std::uint64_t g = std::gcd(source_rate, target_rate);
  s->source = source_rate / g;
  s->target = target_rate / g;
  s->preset = preset;
  s->block = block_size;
  const double cutoff = 0.5 * kSincCutoff * std::min(1.0, static_cast<double>(target_rate) / source_rate);
  s->table = shared_table(preset.sinc_len, cutoff);
  const std::size_t taps = preset.sinc_len;
  const std::size_t bytes = (s->target * taps * sizeof(float) + 63) / 64 * 64;
  if (s->target * taps <= kMaxPhaseFloats && taps % 16 == 0)
    s->phases.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (s->phases) {
    for (std::uint64_t r = 0; r < s->target; ++r)
      coefficients(*s->table, preset.interpolation, static_cast<double>(r) / static_cast<double>(s->target),
                   s->phases.get() + r * taps);
  } else {
    s->scratch.resize(taps);
  }
  s->buffer.assign(taps - 1 + block_size, 0.0f);
  if (block_size <= kMaxLanedBlock) {
    s->lane_stride = (taps - 1 + block_size + 8 + 15) / 16 * 16;
    const std::size_t lane_bytes = 8 * s->lane_stride * sizeof(float);
    s->lanes.reset(static_cast<float*>(std::aligned_alloc(64, lane_bytes)));
    if (s->lanes) std::fill_n(s->lanes.get(), 8 * s->lane_stride, 0.0f);
  }
  return SincResampler(std::move(s));
}

SincResampler::SincResampler(std::unique_ptr<State> state) : s_(std::move(state)) {}
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::size_t SincResampler::block_size() const { return s_->block; }
SincPreset SincResampler::preset() const { return s_->preset; }

Status SincResampler::process(std::span<const float> block, std::vector<float>& out) {
  State& s = *s_;
  if (block.size() != s.block)
    return failf(ErrorKind::InvalidData, "Resampler expects blocks of {} samples, got {}", s.block, block.size());
  const std::size_t taps = s.preset.sinc_len;
  std::copy(block.begin(), block.end(), s.buffer.begin() + static_cast<std::ptrdiff_t>(taps - 1));
  if (s.lanes)
    for (std::size_t c = 0; c < 8; ++c)
      std::copy(s.buffer.begin(), s.buffer.end(), s.lanes.get() + c * s.lane_stride + c);
  out.reserve(out.size() + static_cast<std::size_t>(s.block * s.target / s.source) + 2);
  // Output with last input index `next` reads buffer[next, next + taps).
  while (s.next < s.block) {
    out.push_back(kDot(s.window(s.next), s.coeffs_for(s.remainder), taps));
    s.remainder += s.source;
    s.next += s.remainder / s.target;
    s.remainder %= s.target;
  }
  s.next -= s.block;
  std::memmove(s.buffer.data(), s.buffer.data() + s.block, (taps - 1) * sizeof(float));
  return {};
}

}  // namespace pelko::audio
