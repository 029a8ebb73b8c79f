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

// An in-place radix-2 FFT of kFft points with precomputed twiddles.
class Fft {
 public:
  Fft() : twiddle_(kFft / 2), reversed_(kFft) {
    for (int i = 0; i < kFft / 2; ++i) {
      twiddle_[i] = std::polar(1.0, -2.0 * std::numbers::pi * i / kFft);
    }
    int bits = 0;
    while ((1 << bits) < kFft) ++bits;
    for (int i = 0; i < kFft; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  void run(std::vector<std::complex<double>>& a) const {
    for (int i = 0; i < kFft; ++i) {
      if (i < reversed_[i]) std::swap(a[i], a[reversed_[i]]);
    }
    for (int len = 2; len <= kFft; len <<= 1) {
      const int step = kFft / len;
      for (int i = 0; i < kFft; i += len) {
        for (int j = 0; j < len / 2; ++j) {
          const auto u = a[i + j];
          const auto v = a[i + j + len / 2] * twiddle_[j * step];
          a[i + j] = u + v;
          a[i + j + len / 2] = u - v;
        }
      }
    }
  }

 private:
  std::vector<std::complex<double>> twiddle_;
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

  static const Fft fft;
  const auto banks = mel_banks(bins);
  std::vector<double> window(kFrameLength);
  for (int i = 0; i < kFrameLength; ++i) {
    window[i] = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kFrameLength - 1)), 0.85);
  }
  // The first and last bins a filter touches, so each frame only sums those.
  std::vector<std::pair<int, int>> reach(bins);
  for (int b = 0; b < bins; ++b) {
    int first = kFft / 2, last = -1;
    for (int i = 0; i < kFft / 2; ++i) {
      if (banks[b][i] > 0) {
        first = std::min(first, i);
        last = i;
      }
    }
    reach[b] = {first, last};
  }

  std::vector<double> frame(kFrameLength);
  std::vector<std::complex<double>> spectrum(kFft);
  std::vector<double> power(kFft / 2);
  const double floor = std::numeric_limits<float>::epsilon();
  for (int t = 0; t < n; ++t) {
    const float* src = samples.data() + static_cast<std::size_t>(t) * kFrameShift;
    double mean = 0;
    for (int i = 0; i < kFrameLength; ++i) mean += src[i];
    mean /= kFrameLength;
    for (int i = 0; i < kFrameLength; ++i) frame[i] = src[i] - mean;
    for (int i = kFrameLength - 1; i > 0; --i) frame[i] -= 0.97 * frame[i - 1];
    frame[0] -= 0.97 * frame[0];
    for (int i = 0; i < kFft; ++i) spectrum[i] = i < kFrameLength ? frame[i] * window[i] : 0.0;
    fft.run(spectrum);
    for (int i = 0; i < kFft / 2; ++i) power[i] = std::norm(spectrum[i]);
    for (int b = 0; b < bins; ++b) {
      double e = 0;
      for (int i = reach[b].first; i <= reach[b].second; ++i) e += banks[b][i] * power[i];
      out[static_cast<std::size_t>(t) * bins + b] = static_cast<float>(std::log(std::max(e, floor)));
    }
  }
  return out;
}

}  // namespace diarize
