// The storage systems under test, each on one medium (a file, or memory),
// behind one face so that the driver can run every workload the same way.
// Every phase runs whole (open to close) and is timed by the caller; a
// failing call ends the program with a message.
#ifndef BENCH_CONTENDER_H_
#define BENCH_CONTENDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace kelbench {

// One element of a tree to write: a storage with children, or a stream of
// `size` bytes whose content follows from its path.
struct Node {
  std::string name;
  bool storage = false;
  uint32_t size = 0;
  std::vector<Node> children;  // in creation order
};

// W2: storages dir000.. each holding streams s000.. of w2Size bytes.
Node ManyStreamsTree(const Config& config);
// W4: `count` streams of w4Size bytes in the root, or spread over the leaves
// of a tree of w4Levels storage levels (w4Fanout storages each).
Node ScaleTree(const Config& config, int count, bool deep);
// The storage and stream W3 rewrites, as a path below the root.
std::vector<std::string> SmallChangePath(const Config& config);

// Bytes of the stream at `path` ("dir000/s001"): a pattern whose first eight
// bytes are a hash of the path, so a reader can check what it got.
void StreamContent(const std::string& path, uint32_t size, uint8_t* out);
// True when `data` (size bytes) is what StreamContent gives for `path`, by
// its size and its leading hash.
bool LooksRight(const std::string& path, const uint8_t* data, uint32_t size, uint32_t want);

// What a tree read saw.
struct ReadCount {
  uint64_t streams = 0;
  uint64_t storages = 0;
  uint64_t bytes = 0;
  bool contentOk = true;
  bool orderKept = true;  // enumeration gave children in the expected order
};

class Contender {
 public:
  virtual ~Contender() = default;
  virtual std::string Name() const = 0;
  virtual bool OnFile() const = 0;
  // Drops the document a previous phase left (its file, or its memory), so
  // that the next timed write starts from nothing and does not pay for
  // removing the old one.
  virtual void Clear() = 0;

  // W1: one stream of config.w1Bytes written in w1Chunk writes, then read
  // back in w1Chunk reads. ReadBig returns the bytes read.
  virtual void WriteBig(const Config& config) = 0;
  virtual uint64_t ReadBig(const Config& config) = 0;
  // A tree written into a new document, then read whole.
  virtual bool HasTrees() const { return true; }
  virtual void WriteTree(const Node& root) = 0;
  virtual ReadCount ReadTree(const Node& root) = 0;
  // W3: the stream at `path` rewritten with `size` new bytes, committed.
  virtual void Rewrite(const Node& root, const std::vector<std::string>& path, uint32_t size,
                       uint64_t generation) = 0;
  // The rewritten stream's content, to check after the timed runs.
  virtual bool CheckRewrite(const std::vector<std::string>& path, uint32_t size,
                            uint64_t generation) = 0;
  // False for a reader of documents that another program writes: its write
  // phases are setup (untimed), and it takes no part in W3.
  virtual bool WritesItsOwn() const { return true; }
  // A copy of the document held in memory, into *out; false when there is none.
  virtual bool CopyMemoryDocument(std::vector<uint8_t>* out) {
    (void)out;
    return false;
  }
};

// Content of the W3 rewrite of generation g.
void RewriteContent(uint64_t generation, uint32_t size, uint8_t* out);

// The library (through its exported functions) on a file or a memory byte
// array; the raw baseline (a plain file with one fdatasync, or the memory
// byte array's own WriteAt/ReadAt); the peers when compiled in.
std::unique_ptr<Contender> MakeKel(const std::string& dir, bool onFile);
std::unique_ptr<Contender> MakeRaw(const std::string& dir, bool onFile);
// The raw file baseline with its bytes from offset 64 on (a figure only).
std::unique_ptr<Contender> MakeRawAt64(const std::string& dir);
std::unique_ptr<Contender> MakeSqlite(const std::string& dir, bool onFile);  // null if absent
// libgsf's document is `file` in `dir`.
std::unique_ptr<Contender> MakeGsf(const std::string& dir, bool onFile,
                                   const std::string& file = "peer.cfb");  // null if absent
// The library reading standard compound files that libgsf writes (W1 and W2):
// the writes are libgsf's, the reads the library's exported functions.
std::unique_ptr<Contender> MakeKelOnGsf(const std::string& dir, bool onFile);  // null if absent
// The library writing (and reading) standard compound files of its own
// making, version 3 (sectorSize 512) or 4 (4096).
std::unique_ptr<Contender> MakeKelCompound(const std::string& dir, bool onFile,
                                           uint32_t sectorSize);
// The raw baseline on libgsf's own W1 document: its stream's bytes read with
// plain preads from the file (a figure of W1 read only).
std::unique_ptr<Contender> MakeGsfFileRaw(const std::string& dir);  // null if absent

}  // namespace kelbench

#endif  // BENCH_CONTENDER_H_
