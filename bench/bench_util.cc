/*
 * Supplies timing, statistics, repeatable test bytes and small file operations to the benchmark
 * driver and the contenders. FillPattern derives its output from the seed alone, so a reader can
 * rebuild what a writer wrote. No helper keeps state between calls. Errors that must stop a run
 * end in Fail, which prints the place and code to stderr and exits with status 2.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelbench {

double NowSeconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5.
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

void FillPattern(uint64_t seed, uint8_t* out, size_t size) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + i, &x, 8);
  }
  // Up to seven bytes remain: a size of 20 takes bytes 16 to 19 from the low end of the last x.
  for (; i < size; ++i) out[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

std::string Numbered(const char* prefix, int number, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%s%0*d", prefix, digits, number);
  return buffer;
}

void RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail(path.c_str(), __FILE__, __LINE__, errno);
}

void SyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0 || fdatasync(fd) != 0) Fail(path.c_str(), __FILE__, __LINE__, errno);
  close(fd);
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void Fail(const char* what, const char* file, int line, long long code) {
  std::fprintf(stderr, "kel_bench: %s:%d: %s failed (0x%08llX)\n", file, line, what, code);
  std::exit(2);
}

}  // namespace kelbench
