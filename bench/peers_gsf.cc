// libgsf as a peer: the same trees written and read as standard compound
// files (GsfOutfileMSOle / GsfInfileMSOle), in a file (synced once after the
// close, like the others) or in memory (GsfOutputMemory / GsfInputMemory).
// It cannot change a stream in place, so W3 rewrites the whole document.
#include "bench/contender.h"

#ifdef KEL_BENCH_HAVE_GSF

#include <fcntl.h>
#include <gsf/gsf.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelbench {

namespace {

// Writes, reads, verifies and rewrites benchmark documents through libgsf, and reads one such file
// back with bare preads for comparison. A write gets a sink from NewSink, builds an outfile on it
// and ends in Finish; a read goes through OpenDoc. In memory mode _memory carries the document
// from one phase to the next, while in file mode the path does. A document therefore has to be
// written before it is read, checked or rewritten. CheckErr accepts a libgsf result only when the
// object is non-null and no GError was set.
void CheckErr(GError* err, const void* got, const char* what, int line) {
  if (got != nullptr && err == nullptr) return;
  std::fprintf(stderr, "kel_bench: gsf: %s: %s\n", what, err ? err->message : "?");
  Fail(what, __FILE__, line, 0);
}

// An empty parent gives the bare name, so paths have no leading slash: "" and "a" give "a", then
// "a" and "b" give "a/b". Rewrite builds its target in the same form, which is what lets Copy
// compare the two as strings.
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// The type test alone is not enough, because libgsf's compound-file reader hands out streams as
// GsfInfile objects too. Those report a negative child count, whereas an empty storage reports 0
// and still counts as a directory.
bool IsDir(GsfInput* input) {
  return GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0;
}

// Holds one document at a time, either at _path or in _memory. Libgsf objects are reference
// counted by hand here, so each method drops the references it takes.
class GsfContender final : public Contender {
 public:
  GsfContender(const std::string& dir, bool onFile, const std::string& file)
      : _onFile(onFile), _path(dir + "/" + file), _next(dir + "/" + file + ".new") {}
  // Removes _next as well, since a rewrite that stopped before its rename would leave that file
  // behind.
  ~GsfContender() override {
    DropMemory();
    if (_onFile) {
      RemoveFile(_path);
      RemoveFile(_next);
    }
  }

  std::string Name() const override { return "libgsf"; }
  bool OnFile() const override { return _onFile; }
  void Clear() override {
    DropMemory();
    if (_onFile) RemoveFile(_path);
  }
  // Copies the bytes out, so the result stays valid after the document is dropped. Returns false
  // when there is no memory document, which includes file mode, and then leaves the output
  // untouched.
  bool CopyMemoryDocument(std::vector<uint8_t>* out) override {
    if (_memory == nullptr) return false;
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(_memory));
    out->assign(bytes, bytes + gsf_output_size(_memory));
    return true;
  }

  void WriteBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    FillPattern(1, chunk.data(), chunk.size());
    GsfOutput* sink = NewSink(_path);
    GsfOutfile* ole = gsf_outfile_msole_new(sink);
    GsfOutput* s = gsf_outfile_new_child(ole, "big", FALSE);
    for (uint64_t at = 0, i = 0; at < config.w1Bytes; at += config.w1Chunk, ++i) {
      // Stamps the chunk's index over its first 8 bytes, so a chunk must hold at least 8. The
      // reader checks the stamp, which exposes chunks that are lost, repeated or out of order.
      std::memcpy(chunk.data(), &i, 8);
      BENCH_CHECK(gsf_output_write(s, config.w1Chunk, chunk.data()));
    }
    // The stream is closed before Finish closes the outfile that contains it.
    BENCH_CHECK(gsf_output_close(s));
    g_object_unref(s);
    Finish(ole, sink, _path);
  }

  // Takes the length from the stream itself and returns the bytes read, so the caller can compare
  // that with what it expected.
  uint64_t ReadBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    GsfInfile* ole = OpenDoc(_path);
    GsfInput* s = gsf_infile_child_by_name(ole, "big");
    BENCH_CHECK(s != nullptr);
    uint64_t size = static_cast<uint64_t>(gsf_input_size(s));
    uint64_t total = 0;
    for (uint64_t i = 0; total < size; ++i) {
      // The last read is cut to what is left: a size of 150000 with chunks of 65536 gives reads of
      // 65536, 65536 and 18928.
      size_t n = size - total < config.w1Chunk ? size - total : config.w1Chunk;
      BENCH_CHECK(gsf_input_read(s, n, chunk.data()) != nullptr);
      BENCH_CHECK(std::memcmp(chunk.data(), &i, 8) == 0);
      total += n;
    }
    g_object_unref(s);
    g_object_unref(ole);
    return total;
  }

  void WriteTree(const Node& root) override {
    GsfOutput* sink = NewSink(_path);
    GsfOutfile* ole = gsf_outfile_msole_new(sink);
    std::vector<uint8_t> buffer;
    WriteChildren(ole, root, "", &buffer);
    Finish(ole, sink, _path);
  }

  ReadCount ReadTree(const Node& root) override {
    ReadCount count;
    GsfInfile* ole = OpenDoc(_path);
    std::vector<uint8_t> buffer;
    ReadChildren(ole, root, "", &buffer, &count);
    g_object_unref(ole);
    return count;
  }

  // Builds a complete second document from the first, with one stream replaced. The tree argument
  // is not needed because the structure comes from the stored document.
  void Rewrite(const Node&, const std::vector<std::string>& path, uint32_t size,
               uint64_t generation) override {
    std::string target = path[0];
    for (size_t i = 1; i < path.size(); ++i) target += "/" + path[i];
    std::vector<uint8_t> data(size);
    RewriteContent(generation, size, data.data());
    GsfInfile* in = OpenDoc(_path);
    // Takes the old document out of _memory before NewSink runs, because NewSink drops whatever
    // _memory holds. The input opened above still reads from those bytes.
    GsfOutput* oldMemory = _memory;
    _memory = nullptr;
    GsfOutput* sink = NewSink(_next);
    GsfOutfile* out = gsf_outfile_msole_new(sink);
    std::vector<uint8_t> buffer;
    Copy(in, out, "", target, data, &buffer);
    g_object_unref(in);
    Finish(out, sink, _next);
    // Released only after the input that borrows its bytes is gone. From here _memory holds just
    // the new document.
    if (oldMemory != nullptr) g_object_unref(oldMemory);
    if (_onFile) {
      // Finish has already closed and synced the new file, so the rename puts a complete document
      // in place of the old one.
      BENCH_CHECK(rename(_next.c_str(), _path.c_str()) == 0);
    }
  }

  // Walks down one path component at a time and returns false if a component is missing, the size
  // differs or the bytes differ.
  bool CheckRewrite(const std::vector<std::string>& path, uint32_t size,
                    uint64_t generation) override {
    std::vector<uint8_t> want(size), got(size);
    RewriteContent(generation, size, want.data());
    GsfInfile* ole = OpenDoc(_path);
    // The extra reference lets the loop release each level in the same way, the root included,
    // while ole keeps its own until the end.
    GsfInput* at = GSF_INPUT(g_object_ref(ole));
    for (const std::string& name : path) {
      GsfInput* child = gsf_infile_child_by_name(GSF_INFILE(at), name.c_str());
      g_object_unref(at);
      if (child == nullptr) {
        g_object_unref(ole);
        return false;
      }
      at = child;
    }
    // The size is compared first, so the read asks for exactly as many bytes as the stream and the
    // buffer hold.
    bool ok = gsf_input_size(at) == size && gsf_input_read(at, size, got.data()) != nullptr &&
              std::memcmp(want.data(), got.data(), size) == 0;
    g_object_unref(at);
    g_object_unref(ole);
    return ok;
  }

 private:
  void DropMemory() {
    if (_memory != nullptr) g_object_unref(_memory);
    _memory = nullptr;
  }
  // Returns a reference that Finish releases. In memory the path is ignored and _memory keeps a
  // second reference, so the document outlives the writing. On file any earlier file at the path
  // is removed first.
  GsfOutput* NewSink(const std::string& path) {
    if (!_onFile) {
      DropMemory();
      _memory = gsf_output_memory_new();
      return GSF_OUTPUT(g_object_ref(_memory));
    }
    RemoveFile(path);
    GError* err = nullptr;
    GsfOutput* sink = gsf_output_stdio_new(path.c_str(), &err);
    CheckErr(err, sink, "gsf_output_stdio_new", __LINE__);
    return sink;
  }
  void Finish(GsfOutfile* ole, GsfOutput* sink, const std::string& path) {
    // Closing the outfile writes the remaining compound-file structures into the sink, so it has
    // to come before the sink's own close.
    BENCH_CHECK(gsf_output_close(GSF_OUTPUT(ole)));
    g_object_unref(ole);
    // The outfile's close may have closed the sink already, hence the test before closing it here.
    if (!gsf_output_is_closed(sink)) BENCH_CHECK(gsf_output_close(sink));
    g_object_unref(sink);
    if (_onFile) SyncPath(path);
  }
  GsfInfile* OpenDoc(const std::string& path) {
    GError* err = nullptr;
    GsfInput* input = nullptr;
    if (_onFile) {
      input = gsf_input_stdio_new(path.c_str(), &err);
    } else {
      GsfOutputMemory* m = GSF_OUTPUT_MEMORY(_memory);
      // FALSE means the input does not own the bytes. It reads straight from _memory's buffer, so
      // that object must live until the returned infile is released.
      input = gsf_input_memory_new(gsf_output_memory_get_bytes(m), gsf_output_size(_memory), FALSE);
    }
    CheckErr(err, input, "gsf input", __LINE__);
    GsfInfile* ole = gsf_infile_msole_new(input, &err);
    // The infile keeps its own reference to the input, so the caller has only the infile to
    // release.
    g_object_unref(input);
    CheckErr(err, ole, "gsf_infile_msole_new", __LINE__);
    return ole;
  }

  // Writes depth first, closing each child before its parent goes on. One buffer serves the whole
  // recursion, since a stream is finished with it before the next element starts.
  void WriteChildren(GsfOutfile* dir, const Node& node, const std::string& path,
                     std::vector<uint8_t>* buffer) {
    for (const Node& child : node.children) {
      std::string childPath = Join(path, child.name);
      GsfOutput* out = gsf_outfile_new_child(dir, child.name.c_str(), child.storage);
      BENCH_CHECK(out != nullptr);
      if (child.storage) {
        WriteChildren(GSF_OUTFILE(out), child, childPath, buffer);
      } else {
        buffer->resize(child.size);
        // The content depends on the full path as well as the size, so the reader can recognise a
        // stream stored under the wrong name.
        StreamContent(childPath, child.size, buffer->data());
        BENCH_CHECK(gsf_output_write(out, child.size, buffer->data()));
      }
      BENCH_CHECK(gsf_output_close(out));
      g_object_unref(out);
    }
  }

  // Walks what is stored, not what is expected, and looks each name up in the expected node.
  // Mismatches clear contentOk but do not stop the walk, so the counts go on.
  void ReadChildren(GsfInfile* dir, const Node& node, const std::string& path,
                    std::vector<uint8_t>* buffer, ReadCount* count) {
    int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n; ++i) {
      GsfInput* child = gsf_infile_child_by_index(dir, i);
      BENCH_CHECK(child != nullptr);
      std::string name = gsf_infile_name_by_index(dir, i);
      std::string childPath = Join(path, name);
      const Node* expected = nullptr;
      for (const Node& c : node.children) {
        if (c.name == name) {
          expected = &c;
          break;
        }
      }
      if (expected == nullptr) count->contentOk = false;
      if (IsDir(child)) {
        ++count->storages;
        // A storage with no expected counterpart is counted but not entered, as there is nothing
        // to compare its children with.
        if (expected != nullptr)
          ReadChildren(GSF_INFILE(child), *expected, childPath, buffer, count);
      } else {
        uint32_t size = static_cast<uint32_t>(gsf_input_size(child));
        // The extra byte keeps data() a real pointer for an empty stream, which still goes through
        // LooksRight.
        buffer->resize(size + 1);
        if (size != 0) BENCH_CHECK(gsf_input_read(child, size, buffer->data()) != nullptr);
        ++count->streams;
        count->bytes += size;
        if (expected == nullptr || !LooksRight(childPath, buffer->data(), size, expected->size)) {
          count->contentOk = false;
        }
      }
      g_object_unref(child);
    }
    // The loop finds unexpected elements; this comparison finds expected ones that are absent.
    if (static_cast<size_t>(n) != node.children.size()) count->contentOk = false;
  }

  // Copies every element of `in` into `out`, the stream at `target` with
  // `replacement` instead of its old bytes.
  void Copy(GsfInfile* in, GsfOutfile* out, const std::string& path, const std::string& target,
            const std::vector<uint8_t>& replacement, std::vector<uint8_t>* buffer) {
    int n = gsf_infile_num_children(in);
    for (int i = 0; i < n; ++i) {
      GsfInput* child = gsf_infile_child_by_index(in, i);
      std::string name = gsf_infile_name_by_index(in, i);
      std::string childPath = Join(path, name);
      bool dir = IsDir(child);
      GsfOutput* o = gsf_outfile_new_child(out, name.c_str(), dir);
      BENCH_CHECK(o != nullptr);
      if (dir) {
        Copy(GSF_INFILE(child), GSF_OUTFILE(o), childPath, target, replacement, buffer);
      } else if (childPath == target) {
        BENCH_CHECK(gsf_output_write(o, replacement.size(), replacement.data()));
      } else {
        size_t size = static_cast<size_t>(gsf_input_size(child));
        buffer->resize(size + 1);
        if (size != 0) {
          BENCH_CHECK(gsf_input_read(child, size, buffer->data()) != nullptr);
          BENCH_CHECK(gsf_output_write(o, size, buffer->data()));
        }
      }
      BENCH_CHECK(gsf_output_close(o));
      g_object_unref(o);
      g_object_unref(child);
    }
  }

  bool _onFile;
  std::string _path;
  std::string _next;
  GsfOutput* _memory = nullptr;  // the memory document, one reference
};

// The raw read of libgsf's W1 document: its bytes from the first sector on
// (where libgsf puts the one stream's data, in order), read with plain preads
// as the raw baseline reads its own file, so that the state that libgsf's
// writing leaves the file in counts on both sides of a ratio.
class GsfFileRawContender final : public Contender {
 public:
  // Both members must name the same file: _writer creates it and, in its destructor, removes it,
  // while _path is what the raw read opens.
  explicit GsfFileRawContender(const std::string& dir)
      : _writer(dir, true, "gsf-raw.cfb"), _path(dir + "/gsf-raw.cfb") {}

  std::string Name() const override { return "raw gsf file"; }
  bool OnFile() const override { return true; }
  bool HasTrees() const override { return false; }
  bool WritesItsOwn() const override { return false; }
  void Clear() override { _writer.Clear(); }
  void WriteBig(const Config& config) override { _writer.WriteBig(config); }

  uint64_t ReadBig(const Config& config) override {
    const uint64_t firstSector = 512;
    std::vector<uint8_t> chunk(config.w1Chunk);
    int fd = open(_path.c_str(), O_RDONLY);
    if (fd < 0) Fail("open", __FILE__, __LINE__, errno);
    uint64_t total = 0;
    for (uint64_t i = 0; total < config.w1Bytes; ++i) {
      // Chunk i starts at 512 + i * w1Chunk; with chunks of 65536, chunk 2 is read at 131584. A
      // short read counts as a failure, and the stamp check confirms that the stream really lies
      // there in order.
      ssize_t got =
          pread(fd, chunk.data(), config.w1Chunk, static_cast<off_t>(firstSector + total));
      if (got != static_cast<ssize_t>(config.w1Chunk)) Fail("read", __FILE__, __LINE__, errno);
      BENCH_CHECK(std::memcmp(chunk.data(), &i, 8) == 0);
      total += config.w1Chunk;
    }
    close(fd);
    return total;
  }

  // The tree operations do nothing, in line with HasTrees returning false.
  void WriteTree(const Node&) override {}
  ReadCount ReadTree(const Node&) override { return ReadCount(); }
  void Rewrite(const Node&, const std::vector<std::string>&, uint32_t, uint64_t) override {}
  bool CheckRewrite(const std::vector<std::string>&, uint32_t, uint64_t) override { return true; }

 private:
  GsfContender _writer;
  std::string _path;
};

// Both factories call this before they construct a contender, and the static flag keeps gsf_init
// to one call.
void GsfReady() {
  static bool ready = false;
  if (!ready) gsf_init();
  ready = true;
}

}  // namespace

std::unique_ptr<Contender> MakeGsf(const std::string& dir, bool onFile, const std::string& file) {
  GsfReady();
  return std::unique_ptr<Contender>(new GsfContender(dir, onFile, file));
}

std::unique_ptr<Contender> MakeGsfFileRaw(const std::string& dir) {
  GsfReady();
  return std::unique_ptr<Contender>(new GsfFileRawContender(dir));
}

}  // namespace kelbench

#else

namespace kelbench {
// Without libgsf in the build the factory still links but returns null, so callers must test the
// result.
std::unique_ptr<Contender> MakeGsf(const std::string&, bool, const std::string&) { return nullptr; }
}  // namespace kelbench

#endif
