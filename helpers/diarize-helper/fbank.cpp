// Kaldi-compatible log-mel filter banks, as the speaker-embedding model was
// trained on (torchaudio's kaldi.fbank with its defaults and no dither).

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

#include "diarize.hpp"

namespace diarize {
namespace {

constexpr int kFrameLength = 400;  // 25 ms at 16 kHz
constexpr int kFrameShift = 160;   // 10 ms
constexpr int kFft = 512;
constexpr double kSampleRate = 16000.0;
constexpr double kLowHz = 20.0;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// The power spectrum of kFft real samples in single precision: the samples
// taken in pairs as kFft / 2 complex values, one radix-2 FFT of that half
// length, and the split that recovers the real input's spectrum from it.
// Half the work of a complex FFT of the real samples, and half the width.
class RealFft {
 public:
  static constexpr int kHalf = kFft / 2;

  RealFft() : twiddle_(kHalf / 2), split_(kHalf), reversed_(kHalf) {
    for (int i = 0; i < kHalf / 2; ++i) {
      twiddle_[i] = std::complex<float>(std::polar(1.0, -2.0 * std::numbers::pi * i / kHalf));
    }
    for (int k = 0; k < kHalf; ++k) {
      split_[k] = std::complex<float>(std::polar(1.0, -2.0 * std::numbers::pi * k / kFft));
    }
    int bits = 0;
    while ((1 << bits) < kHalf) ++bits;
    for (int i = 0; i < kHalf; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  // `in`: kFft samples; `power`: the first kFft / 2 bins of |X|^2.
  void power(const float* in, float* power, std::complex<float>* work) const {
    for (int i = 0; i < kHalf; ++i) work[reversed_[i]] = {in[2 * i], in[2 * i + 1]};
    for (int len = 2; len <= kHalf; len <<= 1) {
      const int step = kHalf / len;
      for (int i = 0; i < kHalf; i += len) {
        for (int j = 0; j < len / 2; ++j) {
          const auto u = work[i + j];
          const auto v = work[i + j + len / 2] * twiddle_[j * step];
          work[i + j] = u + v;
          work[i + j + len / 2] = u - v;
        }
      }
    }
    for (int k = 0; k < kHalf; ++k) {
      const auto z = work[k];
      const auto mirror = std::conj(work[(kHalf - k) % kHalf]);
      const auto even = 0.5f * (z + mirror);
      const auto odd = std::complex<float>(0.0f, -0.5f) * (z - mirror);
      power[k] = std::norm(even + split_[k] * odd);
    }
  }

 private:
  std::vector<std::complex<float>> twiddle_;
  std::vector<std::complex<float>> split_;
  std::vector<int> reversed_;
};

// Triangular mel filters over the first kFft / 2 bins, as Kaldi builds them.
std::vector<std::vector<double>> mel_banks(int bins) {
  const double low = mel(kLowHz);
  const double high = mel(kSampleRate / 2);
  const double delta = (high - low) / (bins + 1);
  std::vector<std::vector<double>> banks(bins, std::vector<double>(kFft / 2, 0.0));
  for (int b = 0; b < bins; ++b) {
    const double left = low + b * delta;
    const double centre = left + delta;
    const double right = centre + delta;
    for (int i = 0; i < kFft / 2; ++i) {
      const double m = mel(kSampleRate / kFft * i);
      if (m > left && m < right) banks[b][i] = m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre);
    }
  }
  return banks;
}

}  // namespace

std::vector<float> fbank(std::span<const float> samples, int bins, int* frames) {
  const int n = samples.size() < static_cast<std::size_t>(kFrameLength)
                    ? 0
                    : 1 + static_cast<int>((samples.size() - kFrameLength) / kFrameShift);
  *frames = n;
  std::vector<float> out(static_cast<std::size_t>(n) * bins);
  if (n == 0) return out;

  static const RealFft fft;
  const auto banks = mel_banks(bins);
  std::vector<float> window(kFrameLength);
  for (int i = 0; i < kFrameLength; ++i) {
    window[i] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kFrameLength - 1)), 0.85));
  }
  // Each filter as the run of bins it touches, so each frame only sums those.
  struct Filter {
    int first = 0;
    std::vector<float> weights;
  };
  std::vector<Filter> filters(bins);
  for (int b = 0; b < bins; ++b) {
    int first = kFft / 2, last = -1;
    for (int i = 0; i < kFft / 2; ++i) {
      if (banks[b][i] > 0) {
        first = std::min(first, i);
        last = i;
      }
    }
    filters[b].first = first;
    for (int i = first; i <= last; ++i) filters[b].weights.push_back(static_cast<float>(banks[b][i]));
  }

  std::vector<float> frame(kFft, 0.0f);  // past kFrameLength: the FFT's zero padding
  std::vector<std::complex<float>> work(RealFft::kHalf);
  std::vector<float> power(kFft / 2);
  const float floor = std::numeric_limits<float>::epsilon();
  for (int t = 0; t < n; ++t) {
    const float* src = samples.data() + static_cast<std::size_t>(t) * kFrameShift;
    float mean = 0;
    for (int i = 0; i < kFrameLength; ++i) mean += src[i];
    mean /= kFrameLength;
    for (int i = 0; i < kFrameLength; ++i) frame[i] = src[i] - mean;
    for (int i = kFrameLength - 1; i > 0; --i) frame[i] -= 0.97f * frame[i - 1];
    frame[0] -= 0.97f * frame[0];
    for (int i = 0; i < kFrameLength; ++i) frame[i] *= window[i];
    fft.power(frame.data(), power.data(), work.data());
    for (int b = 0; b < bins; ++b) {
      const Filter& f = filters[b];
      float e = 0;
      for (std::size_t i = 0; i < f.weights.size(); ++i) e += f.weights[i] * power[f.first + static_cast<int>(i)];
      out[static_cast<std::size_t>(t) * bins + b] = std::log(std::max(e, floor));
    }
  }
  return out;
}

}  // namespace diarize
