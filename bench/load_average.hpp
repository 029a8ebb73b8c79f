#pragma once
// The machine's load when a benchmark ends, printed beside its figures: a
// ratio measured on a busy machine says so.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace pelko::bench {

inline void print_load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string a, b, c;
  loadavg >> a >> b >> c;
  std::printf("load average at the end: %s %s %s on %ld cores\n", a.c_str(), b.c_str(), c.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace pelko::bench
