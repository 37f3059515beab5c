// The library under test, through its exported functions only: documents in
// a file (KELNmdCreateDocFile / KELNmdOpenStorage) or on a memory byte array
// (KELNmdCreateMemILockBytes, KELNmdCreateOnILockBytes / KELNmdOpenOnILockBytes).
// As "kel cfb" it reads standard compound files that libgsf wrote instead,
// through the same functions, which choose the back-end by content.
#include <cstring>
#include <vector>

#include "bench/contender.h"
#include "kelsyscompfile/kelsyscompfile.h"

namespace kelbench {

namespace {

// kCreate is for new documents. Elements created inside them use kWrite, and the read phases open
// everything with kRead.
constexpr uint32_t kCreate = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
constexpr uint32_t kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kBatch = 64;  // enumeration records per Next

// The root's path is empty, so its children get "dir000" and not "/dir000". Writing and reading
// must join alike, because a stream's content depends on its path.
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Plays one of three parts, fixed by the constructor: the library's own format, compound files
// made by the library when _sectorSize is set, or compound files made by _writer and only read
// here. Between phases the document lives in the file at _path or in _bytes, and each phase opens
// it anew and releases everything it opened.
class KelContender final : public Contender {
 public:
  KelContender(const std::string& dir, bool onFile)
      : _onFile(onFile), _path(dir + "/kel.doc"), _wide(Wide(_path)) {}
  // Reads the documents that `writer` makes as `file` in `dir`.
  KelContender(const std::string& dir, bool onFile, std::unique_ptr<Contender> writer,
               const std::string& file)
      : _onFile(onFile), _path(dir + "/" + file), _wide(Wide(_path)), _writer(std::move(writer)) {}
  ~KelContender() override {
    if (_bytes != nullptr) _bytes->Release();
    if (_onFile) RemoveFile(_path);
  }

  // Makes its documents as standard compound files with sectors of
  // `sectorSize` bytes (512 or 4096), through the library's own writer.
  KelContender(const std::string& dir, bool onFile, uint32_t sectorSize)
      : _onFile(onFile),
        _path(dir + (sectorSize == 512 ? "/kel-v3.cfb" : "/kel-v4.cfb")),
        _wide(Wide(_path)),
        _sectorSize(sectorSize) {}

  std::string Name() const override {
    if (_writer) return "kel cfb";
    if (_sectorSize != 0) return _sectorSize == 512 ? "kel as cfb3" : "kel as cfb4";
    return "kelsyscompfile";
  }
  bool OnFile() const override { return _onFile; }
  bool WritesItsOwn() const override { return _writer == nullptr; }
  void Clear() override {
    // The pointer is reset after the release so that the destructor or the next Create does not
    // release it twice. On a file the writer may already have removed the document, which
    // RemoveFile accepts.
    if (_bytes != nullptr) _bytes->Release();
    _bytes = nullptr;
    if (_writer) _writer->Clear();
    if (_onFile) RemoveFile(_path);
  }

  void WriteBig(const Config& config) override {
    if (_writer) {
      _writer->WriteBig(config);
      return TakeWritersDocument();
    }
    std::vector<uint8_t> chunk(config.w1Chunk);
    FillPattern(1, chunk.data(), chunk.size());
    KELIStorage* root = Create();
    KELIFStream* s = nullptr;
    BENCH_CHECK_HR(root->CreateStream(u"big", kWrite, 0, 0, &s));
    // Writes whole chunks until w1Bytes is reached, so a size that is not a multiple of the chunk
    // would be rounded up.
    for (uint64_t at = 0, i = 0; at < config.w1Bytes; at += config.w1Chunk, ++i) {
      // Stamps the chunk number over the first eight bytes of the pattern, which makes each chunk
      // different at little cost and lets ReadBig check the order.
      std::memcpy(chunk.data(), &i, 8);
      uint32_t n = 0;
      BENCH_CHECK_HR(s->Write(chunk.data(), config.w1Chunk, &n));
      BENCH_CHECK(n == config.w1Chunk);
    }
    s->Release();
    BENCH_CHECK_HR(root->Commit(STGC_DEFAULT));
    root->Release();
  }

  uint64_t ReadBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    KELIStorage* root = Open(kRead);
    KELIFStream* s = nullptr;
    BENCH_CHECK_HR(root->OpenStream(u"big", nullptr, kRead, 0, &s));
    uint64_t total = 0;
    // Has no upper bound: it ends at the first read of 0 bytes, which must still return S_OK. A
    // stream longer than expected is read to its end and shows in the total.
    for (uint64_t i = 0;; ++i) {
      uint32_t n = 0;
      BENCH_CHECK_HR(s->Read(chunk.data(), config.w1Chunk, &n));
      if (n == 0) break;
      // Chunk i must begin with the number i, so a lost, repeated or misplaced chunk stops the
      // program. This also requires each read but the last to be full, or the next would start off
      // a chunk boundary.
      BENCH_CHECK(std::memcmp(chunk.data(), &i, 8) == 0);
      total += n;
    }
    s->Release();
    root->Release();
    return total;
  }

  void WriteTree(const Node& tree) override {
    if (_writer) {
      _writer->WriteTree(tree);
      return TakeWritersDocument();
    }
    KELIStorage* root = Create();
    // One buffer serves the whole recursion and is resized per stream, which keeps most allocation
    // out of the timed phase.
    std::vector<uint8_t> buffer;
    WriteChildren(root, tree, "", &buffer);
    BENCH_CHECK_HR(root->Commit(STGC_DEFAULT));
    root->Release();
  }

  ReadCount ReadTree(const Node& tree) override {
    ReadCount count;
    KELIStorage* root = Open(kRead);
    std::vector<uint8_t> buffer;
    ReadChildren(root, tree, "", &buffer, &count);
    root->Release();
    return count;
  }

  // Opens the storages along the path, overwrites the stream from its start and commits. The path
  // needs at least one name, the stream's; names before it are storages.
  void Rewrite(const Node&, const std::vector<std::string>& path, uint32_t size,
               uint64_t generation) override {
    std::vector<uint8_t> data(size);
    RewriteContent(generation, size, data.data());
    KELIStorage* root = Open(kWrite);
    std::vector<KELIStorage*> chain{root};
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      KELIStorage* child = nullptr;
      BENCH_CHECK_HR(
          chain.back()->OpenStorage(Wide(path[i]).c_str(), nullptr, kWrite, nullptr, 0, &child));
      chain.push_back(child);
    }
    KELIFStream* s = nullptr;
    BENCH_CHECK_HR(chain.back()->OpenStream(Wide(path.back()).c_str(), nullptr, kWrite, 0, &s));
    uint32_t n = 0;
    BENCH_CHECK_HR(s->Write(data.data(), size, &n));
    BENCH_CHECK(n == size);
    s->Release();
    // Goes from the innermost storage out to the root, so each child is committed and released
    // before its parent. The test runs before the decrement: two entries give i = 1, then 0, and
    // the unsigned index never wraps inside the body.
    for (size_t i = chain.size(); i-- > 0;) {
      BENCH_CHECK_HR(chain[i]->Commit(STGC_DEFAULT));
      chain[i]->Release();
    }
  }

  bool CheckRewrite(const std::vector<std::string>& path, uint32_t size,
                    uint64_t generation) override {
    // One byte more than wanted is asked for, so a stream that grew is noticed: for 4096 bytes the
    // read asks for 4097 and must return exactly 4096.
    std::vector<uint8_t> want(size), got(size + 1);
    RewriteContent(generation, size, want.data());
    KELIStorage* root = Open(kRead);
    std::vector<KELIStorage*> chain{root};
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      KELIStorage* child = nullptr;
      BENCH_CHECK_HR(
          chain.back()->OpenStorage(Wide(path[i]).c_str(), nullptr, kRead, nullptr, 0, &child));
      chain.push_back(child);
    }
    KELIFStream* s = nullptr;
    BENCH_CHECK_HR(chain.back()->OpenStream(Wide(path.back()).c_str(), nullptr, kRead, 0, &s));
    uint32_t n = 0;
    BENCH_CHECK_HR(s->Read(got.data(), size + 1, &n));
    s->Release();
    for (size_t i = chain.size(); i-- > 0;) chain[i]->Release();
    return n == size && std::memcmp(want.data(), got.data(), size) == 0;
  }

 private:
  // On memory, the writer's document becomes this contender's byte array.
  void TakeWritersDocument() {
    // On a file nothing needs moving, since writer and reader were given the same folder and file
    // name.
    if (_onFile) return;
    std::vector<uint8_t> document;
    BENCH_CHECK(_writer->CopyMemoryDocument(&document));
    void* block = nullptr;
    // The byte array is created over a block from the library's own allocator, so the writer's
    // vector is copied into it first.
    BENCH_CHECK_HR(KELNmdMemAlloc(&block, document.size()));
    std::memcpy(block, document.data(), document.size());
    if (_bytes != nullptr) _bytes->Release();
    _bytes = nullptr;
    BENCH_CHECK_HR(KELNmdCreateMemILockBytes(&_bytes, block, document.size(), 1));
    // Drops the writer's copy, so that the document is not held twice while it is read.
    _writer->Clear();
  }

  // Starts an empty document and returns its root, which the caller must release. On memory the
  // old byte array is replaced, and _bytes keeps its reference so that Open finds the document
  // after the root is gone.
  KELIStorage* Create() {
    KELIStorage* root = nullptr;
    if (_onFile) {
      RemoveFile(_path);
      if (_sectorSize != 0) {
        BENCH_CHECK_HR(KELNmdCreateCompoundFile(_wide.c_str(), kCreate, _sectorSize, &root));
      } else {
        BENCH_CHECK_HR(KELNmdCreateDocFile(_wide.c_str(), kCreate, 0, &root));
      }
    } else {
      if (_bytes != nullptr) _bytes->Release();
      _bytes = nullptr;
      BENCH_CHECK_HR(KELNmdCreateMemILockBytes(&_bytes, nullptr, 0, 1));
      if (_sectorSize != 0) {
        BENCH_CHECK_HR(KELNmdCreateCompoundOnILockBytes(_bytes, kCreate, _sectorSize, &root));
      } else {
        BENCH_CHECK_HR(KELNmdCreateOnILockBytes(_bytes, kCreate, 0, &root));
      }
    }
    return root;
  }

  // Needs a document from an earlier write phase. The caller owns the returned root. The same
  // calls serve every format, so neither _sectorSize nor _writer matters here.
  KELIStorage* Open(uint32_t mode) {
    KELIStorage* root = nullptr;
    if (_onFile) {
      BENCH_CHECK_HR(KELNmdOpenStorage(_wide.c_str(), nullptr, mode, nullptr, 0, &root));
    } else {
      BENCH_CHECK_HR(KELNmdOpenOnILockBytes(_bytes, nullptr, mode, nullptr, 0, &root));
    }
    return root;
  }

  // Creates the children in the order of the node's list, which ReadChildren later compares with
  // the enumeration. Each sub-storage is filled, committed and released before its next sibling
  // starts, so only the storages on the current path are open.
  void WriteChildren(KELIStorage* stg, const Node& node, const std::string& path,
                     std::vector<uint8_t>* buffer) {
    for (const Node& child : node.children) {
      std::string childPath = Join(path, child.name);
      std::u16string name = Wide(child.name);
      if (child.storage) {
        KELIStorage* sub = nullptr;
        BENCH_CHECK_HR(stg->CreateStorage(name.c_str(), kWrite, 0, 0, &sub));
        WriteChildren(sub, child, childPath, buffer);
        BENCH_CHECK_HR(sub->Commit(STGC_DEFAULT));
        sub->Release();
      } else {
        buffer->resize(child.size);
        StreamContent(childPath, child.size, buffer->data());
        KELIFStream* s = nullptr;
        BENCH_CHECK_HR(stg->CreateStream(name.c_str(), kWrite, 0, 0, &s));
        uint32_t n = 0;
        BENCH_CHECK_HR(s->Write(buffer->data(), child.size, &n));
        BENCH_CHECK(n == child.size);
        s->Release();
      }
    }
  }

  // Walks what the document really holds and compares it with the expected tree. Differences are
  // recorded in count rather than stopping the walk, while a failing call ends the program.
  void ReadChildren(KELIStorage* stg, const Node& node, const std::string& path,
                    std::vector<uint8_t>* buffer, ReadCount* count) {
    KELIEnumSTATSTG* e = nullptr;
    BENCH_CHECK_HR(stg->EnumElements(0, nullptr, 0, &e));
    STATSTG records[kBatch];
    size_t index = 0;
    for (;;) {
      uint32_t got = 0;
      HRESULT rc = e->Next(kBatch, records, &got);
      // Checked by hand because BENCH_CHECK_HR accepts S_OK alone, and S_FALSE is the normal end
      // here. Records that arrive with S_FALSE are still handled before the loop is left.
      BENCH_CHECK(rc == S_OK || rc == S_FALSE);
      for (uint32_t k = 0; k < got; ++k, ++index) {
        STATSTG& st = records[k];
        std::string name = Narrow(st.pwcsName);
        const Node* expected = nullptr;
        // The child at the same position is tried first, so an enumeration in creation order costs
        // one comparison per element. Otherwise the order is marked as changed and the whole list
        // is searched by name.
        if (index < node.children.size() && node.children[index].name == name) {
          expected = &node.children[index];
        } else {
          count->orderKept = false;
          for (const Node& c : node.children) {
            if (c.name == name) expected = &c;
          }
        }
        if (expected == nullptr) count->contentOk = false;
        std::string childPath = Join(path, name);
        if (st.type == STGTY_STORAGE) {
          KELIStorage* sub = nullptr;
          BENCH_CHECK_HR(stg->OpenStorage(st.pwcsName, nullptr, kRead, nullptr, 0, &sub));
          ++count->storages;
          // An unexpected storage is counted but not entered, since there is nothing to compare
          // its contents with.
          if (expected != nullptr) ReadChildren(sub, *expected, childPath, buffer, count);
          sub->Release();
        } else {
          KELIFStream* s = nullptr;
          BENCH_CHECK_HR(stg->OpenStream(st.pwcsName, nullptr, kRead, 0, &s));
          uint32_t size = static_cast<uint32_t>(st.cbSize.QuadPart);
          // Room for one extra byte lets a stream longer than its recorded size show up in n,
          // which LooksRight then compares with the expected size.
          buffer->resize(size + 1);
          uint32_t n = 0;
          BENCH_CHECK_HR(s->Read(buffer->data(), size + 1, &n));
          s->Release();
          ++count->streams;
          count->bytes += n;
          if (expected == nullptr || !LooksRight(childPath, buffer->data(), n, expected->size)) {
            count->contentOk = false;
          }
        }
        // The caller owns each returned name. It is freed only here because opening the element
        // above still uses it.
        KELNmdTaskMemFree(st.pwcsName);
      }
      if (rc == S_FALSE) break;
    }
    e->Release();
    // Catches missing elements: 99 enumerated against 100 expected fails here, though each one
    // found was correct.
    if (index != node.children.size()) count->contentOk = false;
  }

  bool _onFile;
  // Must stay declared before _wide, which the constructors compute from it: members are
  // initialized in declaration order.
  std::string _path;
  std::u16string _wide;
  KELILockBytes* _bytes = nullptr;     // the memory document, one reference
  std::unique_ptr<Contender> _writer;  // the documents' writer, when not the library
  uint32_t _sectorSize = 0;            // nonzero: standard compound files of this sector size
};

}  // namespace

std::unique_ptr<Contender> MakeKel(const std::string& dir, bool onFile) {
  return std::unique_ptr<Contender>(new KelContender(dir, onFile));
}

std::unique_ptr<Contender> MakeKelCompound(const std::string& dir, bool onFile,
                                           uint32_t sectorSize) {
  return std::unique_ptr<Contender>(new KelContender(dir, onFile, sectorSize));
}

std::unique_ptr<Contender> MakeKelOnGsf(const std::string& dir, bool onFile) {
  // Differs from MakeGsf's default file name, so this document and that of the libgsf contender
  // can stand in one folder.
  const std::string file = "gsf-made.cfb";
  std::unique_ptr<Contender> writer = MakeGsf(dir, onFile, file);
  if (!writer) return nullptr;
  return std::unique_ptr<Contender>(new KelContender(dir, onFile, std::move(writer), file));
}

}  // namespace kelbench
