// The raw baseline of W1: the same bytes written to a plain file with one
// fdatasync at the end and read back, or written straight into a memory byte
// array with WriteAt and read back with ReadAt.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/contender.h"
#include "kelsyscompfile/kelsyscompfile.h"

namespace kelbench {

namespace {

class RawContender final : public Contender {
 public:
  // `base`: where the bytes start in the file (0 for the baseline; 64, where
  // the container's first data run lies after its envelope, to show what
  // that placement costs the file system on its own).
  RawContender(const std::string& dir, bool onFile, uint32_t base = 0)
      : _onFile(onFile), _base(base), _path(dir + (base == 0 ? "/raw.bin" : "/raw64.bin")) {}
  ~RawContender() override {
    if (_bytes != nullptr) _bytes->Release();
    if (_onFile) RemoveFile(_path);
  }

  std::string Name() const override {
    if (!_onFile) return "raw byte array";
    return _base == 0 ? "raw file" : "raw file @64";
  }
  bool OnFile() const override { return _onFile; }
  void Clear() override {
    if (_bytes != nullptr) _bytes->Release();
    _bytes = nullptr;
    if (_onFile) RemoveFile(_path);
  }
  bool HasTrees() const override { return false; }

  void WriteBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    FillPattern(1, chunk.data(), chunk.size());
    int fd = -1;
    if (_onFile) {
      RemoveFile(_path);
      fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) Fail("open", __FILE__, __LINE__, errno);
    } else {
      if (_bytes != nullptr) _bytes->Release();
      _bytes = nullptr;
      BENCH_CHECK_HR(KELNmdCreateMemILockBytes(&_bytes, nullptr, 0, 1));
    }
    for (uint64_t at = 0, i = 0; at < config.w1Bytes; at += config.w1Chunk, ++i) {
      std::memcpy(chunk.data(), &i, 8);
      if (_onFile) {
        if (pwrite(fd, chunk.data(), config.w1Chunk, static_cast<off_t>(_base + at)) !=
            static_cast<ssize_t>(config.w1Chunk))
          Fail("write", __FILE__, __LINE__, errno);
      } else {
        ULARGE_INTEGER offset;
        offset.QuadPart = at;
        uint32_t n = 0;
        BENCH_CHECK_HR(_bytes->WriteAt(offset, chunk.data(), config.w1Chunk, &n));
      }
    }
    if (_onFile) {
      if (fdatasync(fd) != 0) Fail("fdatasync", __FILE__, __LINE__, errno);
      close(fd);
    }
  }

  uint64_t ReadBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    uint64_t total = 0;
    int fd = -1;
    if (_onFile) {
      fd = open(_path.c_str(), O_RDONLY);
      if (fd < 0) Fail("open", __FILE__, __LINE__, errno);
    }
    for (uint64_t i = 0;; ++i) {
      uint32_t n = 0;
      if (_onFile) {
        ssize_t got = pread(fd, chunk.data(), config.w1Chunk, static_cast<off_t>(_base + total));
        if (got < 0) Fail("read", __FILE__, __LINE__, errno);
        n = static_cast<uint32_t>(got);
      } else {
        ULARGE_INTEGER offset;
        offset.QuadPart = total;
        BENCH_CHECK_HR(_bytes->ReadAt(offset, chunk.data(), config.w1Chunk, &n));
      }
      if (n == 0) break;
      BENCH_CHECK(std::memcmp(chunk.data(), &i, 8) == 0);
      total += n;
    }
    if (_onFile) close(fd);
    return total;
  }

  void WriteTree(const Node&) override {}
  ReadCount ReadTree(const Node&) override { return ReadCount(); }
  void Rewrite(const Node&, const std::vector<std::string>&, uint32_t, uint64_t) override {}
  bool CheckRewrite(const std::vector<std::string>&, uint32_t, uint64_t) override { return true; }

 private:
  bool _onFile;
  uint32_t _base;
  std::string _path;
  KELILockBytes* _bytes = nullptr;
};

}  // namespace

std::unique_ptr<Contender> MakeRaw(const std::string& dir, bool onFile) {
  return std::unique_ptr<Contender>(new RawContender(dir, onFile));
}

std::unique_ptr<Contender> MakeRawAt64(const std::string& dir) {
  return std::unique_ptr<Contender>(new RawContender(dir, true, 64));
}

}  // namespace kelbench
