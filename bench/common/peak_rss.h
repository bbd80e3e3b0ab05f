// Peak resident size of this process, for benchmarks that report memory
// beside time: reset the high-water mark, run, read it.
#ifndef TESSARINE_BENCH_COMMON_PEAK_RSS_H_
#define TESSARINE_BENCH_COMMON_PEAK_RSS_H_

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// Resets the peak resident size so VmHWM measures what follows.
inline void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// VmHWM in MiB; 0 when /proc does not say.
inline double PeakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

}  // namespace bench

#endif  // TESSARINE_BENCH_COMMON_PEAK_RSS_H_
