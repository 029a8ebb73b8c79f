#pragma once
// The power of one frequency in a signal (Goertzel), for tests that check
// which tone came through.

#include <cmath>
#include <vector>

namespace pelko::testing {

inline double power_at(const std::vector<float>& s, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate, coeff = 2 * std::cos(w);
  double a = 0, b = 0;
  for (float x : s) {
    const double c = x + coeff * a - b;
    b = a;
    a = c;
  }
  return a * a + b * b - coeff * a * b;
}

}  // namespace pelko::testing
