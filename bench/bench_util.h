// Shared pieces of the benchmark program: sizes of the workloads, a clock,
// medians, deterministic content, plain-file helpers and checks that end the
// program with a message when a call fails.
#ifndef BENCH_BENCH_UTIL_H_
#define BENCH_BENCH_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelsyscompfile/types.h"

namespace kelbench {

// Sizes of every workload; Quick() makes the small smoke-run set.
struct Config {
  uint64_t w1Bytes = 256ull << 20;
  uint32_t w1Chunk = 64u << 10;
  int w2Storages = 100;
  int w2Streams = 100;
  uint32_t w2Size = 4096;
  int w4Large = 60000;
  int w4Small = 6000;
  uint32_t w4Size = 100;
  int w4Levels = 5;  // storage levels below the root; streams sit one deeper
  int w4Fanout = 3;
  int runs = 5;
  bool onFile = true;
  bool onMemory = true;
  bool peers = true;
  std::string only;  // "W1", "W2", "W3", "W4" or empty for all
  std::string dir;   // folder for the files of the run
  void Quick() {
    w1Bytes = 16ull << 20;
    w2Storages = 20;
    w2Streams = 50;
    w4Large = 6000;
    w4Small = 600;
    runs = 3;
  }
};

double NowSeconds();

// Median of the samples (mean of the middle two for an even count).
double Median(std::vector<double> samples);

// Deterministic bytes for item `seed`: the same seed gives the same bytes.
void FillPattern(uint64_t seed, uint8_t* out, size_t size);

std::u16string Wide(const std::string& text);
std::string Narrow(const char16_t* text);

// "name" + zero-padded number, e.g. Numbered("s", 7, 3) == "s007".
std::string Numbered(const char* prefix, int number, int digits);

// Plain-file helpers (the raw baseline and the peers use them too).
void RemoveFile(const std::string& path);
void SyncPath(const std::string& path);  // fdatasync of an existing file
uint64_t FileSize(const std::string& path);

[[noreturn]] void Fail(const char* what, const char* file, int line, long long code);

}  // namespace kelbench

#define BENCH_CHECK_HR(expr)                                                         \
  do {                                                                               \
    HRESULT bench_hr_ = (expr);                                                      \
    if (bench_hr_ != S_OK)                                                           \
      ::kelbench::Fail(#expr, __FILE__, __LINE__, static_cast<uint32_t>(bench_hr_)); \
  } while (0)

#define BENCH_CHECK(cond)                                        \
  do {                                                           \
    if (!(cond)) ::kelbench::Fail(#cond, __FILE__, __LINE__, 0); \
  } while (0)

#endif  // BENCH_BENCH_UTIL_H_
