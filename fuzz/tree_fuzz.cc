// Opens arbitrary bytes as a document through the exported entry points, on a
// memory byte array, and walks the whole tree through the interfaces only:
// enumerators, storages, streams, Stat, Read, CopyTo and class ids. Then, on a
// copy of the bytes opened for writing (direct or transacted, as the input
// says), it runs a script of changes taken from the input: streams written,
// storages made, elements renamed and destroyed, class ids set, commits. When
// the root's last commit succeeds, the saved bytes must open again and hold
// the tree that was committed (exactly, when the input was sound). The
// inspection and verification of the exported examination run on every
// input too. Nothing may crash, hang, read out of bounds or leak.
//
// Input: byte 0 is the length n of the script, bytes 1..n the script, the
// rest the document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelsyscompfile/examine.h"
#include "fuzz/memory_bytes.h"
#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/interfaces.h"
#include "kelsyscompfile/storage.h"

namespace {

// Bounds that keep one input quick whatever its records claim.
constexpr int kMaxDepth = 8;
constexpr uint32_t kMaxElements = 400;
constexpr uint64_t kMaxReadBytes = 1u << 21;
constexpr uint32_t kMaxChildren = 256;
constexpr uint32_t kMaxOps = 64;
constexpr size_t kMaxInput = 1u << 20;
constexpr uint64_t kMaxCopiedStream = 16u << 20;

// TREE_FUZZ_TRACE=1 in the environment prints each change and its result, to
// read a finding by.
bool Tracing() {
  static const bool on = std::getenv("TREE_FUZZ_TRACE") != nullptr;
  return on;
}

void Trace(const char* what, const std::u16string& name, HRESULT rc, uint32_t mode = 0) {
  if (!Tracing()) return;
  std::string narrow;
  for (char16_t c : name) narrow.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  std::fprintf(stderr, "tree_fuzz: %-14s \"%s\" mode %05x -> %08x\n", what, narrow.c_str(),
               static_cast<unsigned>(mode), static_cast<unsigned>(rc));
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The script bytes; zeros once they run out, so every input is a script.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  uint8_t Byte() { return _at < _size ? _data[_at++] : 0; }
  uint32_t U16() { return static_cast<uint32_t>(Byte()) << 8 | Byte(); }
  bool Done() const { return _at >= _size; }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _at = 0;
};

// A stream that takes every byte and keeps none: the destination of CopyTo.
class NullSink final : public KELIFStream {
 public:
  HRESULT KEL_CALL QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t KEL_CALL AddRef() override { return ++_refs; }
  uint32_t KEL_CALL Release() override { return --_refs; }
  HRESULT KEL_CALL Read(void*, uint32_t, uint32_t* read) override {
    if (read != nullptr) *read = 0;
    return S_OK;
  }
  HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) override {
    Check(count == 0 || buffer != nullptr);
    if (count != 0) {
      // Touch the first and last byte so a short buffer shows under ASan.
      volatile uint8_t first = static_cast<const uint8_t*>(buffer)[0];
      volatile uint8_t last = static_cast<const uint8_t*>(buffer)[count - 1];
      (void)first;
      (void)last;
    }
    total += count;
    if (written != nullptr) *written = count;
    return S_OK;
  }
  HRESULT KEL_CALL Seek(LARGE_INTEGER, uint32_t, ULARGE_INTEGER*) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT KEL_CALL CopyTo(KELIFStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                          ULARGE_INTEGER*) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Commit(uint32_t) override { return S_OK; }
  HRESULT KEL_CALL Revert() override { return S_OK; }
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, uint32_t) override {
    return STG_E_UNIMPLEMENTEDFUNCTION;
  }
  HRESULT KEL_CALL Stat(STATSTG*, uint32_t) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
  HRESULT KEL_CALL Clone(KELIFStream**) override { return STG_E_UNIMPLEMENTEDFUNCTION; }

  uint64_t total = 0;

 private:
  uint32_t _refs = 1;
};

struct Child {
  std::u16string name;
  uint32_t type;
  uint64_t size;
};

// What one walk may still spend.
struct Budget {
  uint32_t elements = kMaxElements;
  uint64_t bytes = kMaxReadBytes;
  uint64_t largest = 0;  // the largest size a child gave
  bool seenAll = true;   // no child was left out for a bound
};

// What a walk saw of one element, to compare a committed tree with its
// reopening.
struct Node {
  std::u16string name;
  uint32_t type = 0;
  bool opened = false;    // it opened, so it holds data the save must keep
  HRESULT opening = S_OK;
  bool complete = true;   // nothing of it was left out for the budget
  uint64_t clsid[2] = {0, 0};
  uint64_t size = 0;      // a stream's size as Stat gives it
  bool whole = false;     // a stream read to its end
  uint64_t length = 0;    // bytes read
  uint64_t hash = 0;
  std::vector<Node> children;
};

uint64_t Hash(uint64_t h, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Whether `after`, the reopened tree, keeps all that `before` held: every
// element that opened before is there again, of the same kind, class and
// bytes, and nothing new has appeared. Elements that did not open before are
// damage the save may drop. `where` receives the first difference.
// With `copied`, `after` is a copy made through the wrapper, which carries
// names and the bytes a stream delivers, not class ids nor a size beyond
// those bytes (a write inside a stream's data adds to its size).
bool Keeps(const Node& before, const Node& after, bool copied, std::string* where) {
  auto fail = [&](const char* what, const std::u16string& name) {
    *where = what;
    for (char16_t c : name) where->push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return false;
  };
  if (!before.complete || !after.complete) return true;
  if (before.type == STGTY_STREAM) {
    if (before.size != after.size && !(copied && before.whole && after.size == before.length)) {
      fail("stream size: ", before.name);
      *where += " " + std::to_string(before.size) + " became " + std::to_string(after.size);
      return false;
    }
    if (before.whole && after.whole && (before.length != after.length || before.hash != after.hash))
      return fail("stream bytes: ", before.name);
    return true;
  }
  if (!copied && std::memcmp(before.clsid, after.clsid, sizeof before.clsid) != 0)
    return fail("class id: ", before.name);
  for (size_t i = 1; i < before.children.size(); ++i)
    if (before.children[i].name == before.children[i - 1].name) return true;  // which is which?
  for (const Node& b : before.children) {
    if (!b.opened) continue;
    const Node* a = nullptr;
    for (const Node& c : after.children)
      if (c.name == b.name) a = &c;
    if (a == nullptr) return fail("lost: ", b.name);
    if (a->type != b.type || !a->opened) {
      fail("changed: ", b.name);
      char code[64];
      std::snprintf(code, sizeof code, " (kind %u, opening %08x)", a->type,
                    static_cast<unsigned>(a->opening));
      *where += code;
      return false;
    }
    if (!Keeps(b, *a, copied, where)) return false;
  }
  for (const Node& a : after.children) {
    bool known = false;
    for (const Node& b : before.children) known = known || b.name == a.name;
    if (!known) return fail("appeared: ", a.name);
  }
  return true;
}

void StatAndFree(KELIStorage* storage, Node* node) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  if (storage->Stat(&stat, STATFLAG_DEFAULT) == S_OK) {
    KELNmdTaskMemFree(stat.pwcsName);
    stat.pwcsName = nullptr;
  }
  KELNmdClearStatStg(&stat);
  if (storage->Stat(&stat, STATFLAG_NONAME) == S_OK) {
    Check(stat.pwcsName == nullptr);
    Check(stat.type == STGTY_STORAGE);
    if (node != nullptr) std::memcpy(node->clsid, &stat.clsid, sizeof node->clsid);
  }
  CLSID clsid;
  std::memset(&clsid, 0, sizeof clsid);
  KELReadClassStg(storage, &clsid);
}

// The children of a storage, as its enumerator gives them. Also turns the
// enumerator's other operations over.
std::vector<Child> List(KELIStorage* storage, uint8_t how) {
  std::vector<Child> children;
  KELIEnumSTATSTG* e = nullptr;
  if (storage->EnumElements(0, nullptr, 0, &e) != S_OK || e == nullptr) return children;
  const uint32_t chunk = 1 + how % 4;
  STATSTG records[4];
  for (;;) {
    for (STATSTG& r : records) KELNmdClearStatStg(&r);
    uint32_t got = 0;
    HRESULT rc = e->Next(chunk, records, &got);
    Check(got <= chunk);
    for (uint32_t i = 0; i < got; ++i) {
      // A storage's or a stream's type, or none for a child that the
      // catalogue has not heard of since it was made; never another.
      Check(records[i].type <= STGTY_STREAM);
      if (records[i].pwcsName != nullptr) {
        if (children.size() < kMaxChildren)
          children.push_back({std::u16string(records[i].pwcsName), records[i].type,
                              records[i].cbSize.QuadPart});
        KELNmdTaskMemFree(records[i].pwcsName);
      }
    }
    if (rc != S_OK || got == 0 || children.size() >= kMaxChildren) break;
  }
  if (how & 0x10) {
    e->Reset();
    e->Skip(how >> 5);
    KELIEnumSTATSTG* clone = nullptr;
    if (e->Clone(&clone) == S_OK && clone != nullptr) {
      STATSTG r;
      KELNmdClearStatStg(&r);
      uint32_t got = 0;
      clone->Next(1, &r, &got);
      Check(got <= 1);
      if (got == 1) KELNmdTaskMemFree(r.pwcsName);
      clone->Release();
    }
  }
  e->Release();
  return children;
}

void WalkStream(KELIFStream* stream, Budget* budget, Node* node) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  if (stream->Stat(&stat, STATFLAG_DEFAULT) == S_OK) KELNmdTaskMemFree(stat.pwcsName);
  KELNmdClearStatStg(&stat);
  uint64_t claimed = 0;
  uint64_t ends = ~0ull;  // where the stream's data ends, as far as Stat says
  if (stream->Stat(&stat, STATFLAG_NONAME) == S_OK) {
    Check(stat.pwcsName == nullptr);
    Check(stat.type == STGTY_STREAM);
    claimed = stat.cbSize.QuadPart;
    ends = claimed;
    if (claimed > budget->largest) budget->largest = claimed;
  }
  if (Tracing())
    std::fprintf(stderr, "tree_fuzz:   walk: a stream of %llu\n",
                 static_cast<unsigned long long>(claimed));
  // Read as a host does, until a read delivers 0. Each read moves the
  // position by what it delivers, and a stream ends at its size: a read gives
  // all it is asked for until the end, so the loop ends within the reads that
  // the size (or the budget) allows and one more. Beyond that it would not
  // end at all.
  static uint8_t buffer[4096];
  const uint64_t reachable = std::min(ends, budget->bytes);
  const uint64_t allowed = reachable / sizeof buffer + 2;
  uint64_t reads = 0;
  uint64_t total = 0;
  uint64_t hash = 1469598103934665603ull;
  bool whole = false;
  while (budget->bytes > 0) {
    if (++reads > allowed) {
      std::fprintf(stderr,
                   "tree_fuzz: a read loop does not end: %llu reads delivered %llu bytes of a "
                   "stream of %llu\n",
                   static_cast<unsigned long long>(reads - 1),
                   static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>(claimed));
      __builtin_trap();
    }
    uint32_t ask = static_cast<uint32_t>(budget->bytes < sizeof buffer ? budget->bytes
                                                                        : sizeof buffer);
    uint32_t got = 0;
    if (stream->Read(buffer, ask, &got) != S_OK) break;
    Check(got <= ask);
    if (got == 0) {
      whole = true;
      break;
    }
    hash = Hash(hash, buffer, got);
    total += got;
    Check(total <= ends);
    budget->bytes -= got;
  }
  if (node != nullptr) {
    node->size = claimed;
    node->whole = whole;
    node->length = total;
    node->hash = hash;
  }
  // Operations the stream does not offer, and a bounded copy from the start.
  LARGE_INTEGER move;
  move.QuadPart = 0;
  stream->Seek(move, STREAM_SEEK_SET, nullptr);
  if (stream->AddRef() == 2) {
    NullSink sink;
    ULARGE_INTEGER count, read, written;
    count.QuadPart = budget->bytes < 65536 ? budget->bytes : 65536;
    read.QuadPart = written.QuadPart = 0;
    if (stream->CopyTo(&sink, count, &read, &written) == S_OK) {
      Check(read.QuadPart <= count.QuadPart && written.QuadPart == read.QuadPart);
      Check(sink.total == written.QuadPart);
      budget->bytes -= read.QuadPart;
    }
    stream->Release();
  }
  KELIFStream* clone = nullptr;
  if (stream->Clone(&clone) == S_OK && clone != nullptr) clone->Release();
  void* same = nullptr;
  if (stream->QueryInterface(IID_IStream, &same) == S_OK && same != nullptr)
    static_cast<KELIFStream*>(same)->Release();
}

// Walks a storage; with a node, records what it saw there.
void Walk(KELIStorage* storage, uint32_t mode, int depth, Budget* budget, Node* node,
          uint8_t how) {
  StatAndFree(storage, node);
  std::vector<Child> children = List(storage, how);
  if (node != nullptr) {
    // A directory lists its newest entry first and each save reverses the
    // order, so the record keeps the children by name.
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    if (children.size() >= kMaxChildren) node->complete = false;
  }
  // Whatever its kind: the wrapper's copy takes any non-storage as a stream.
  for (const Child& child : children)
    if (child.size > budget->largest) budget->largest = child.size;
  if (children.size() >= kMaxChildren) budget->seenAll = false;
  for (const Child& child : children) {
    if (budget->elements == 0) {
      budget->seenAll = false;
      if (node != nullptr) node->complete = false;
      return;
    }
    --budget->elements;
    Node* record = nullptr;
    if (node != nullptr) {
      node->children.emplace_back();
      record = &node->children.back();
      record->name = child.name;
      record->type = child.type;
    }
    if (child.type == STGTY_STORAGE) {
      if (depth >= kMaxDepth) {
        budget->seenAll = false;
        if (record != nullptr) record->complete = false;
        continue;
      }
      KELIStorage* sub = nullptr;
      HRESULT rc = storage->OpenStorage(child.name.c_str(), nullptr, mode, nullptr, 0, &sub);
      if (record != nullptr) record->opening = rc;
      if (rc == S_OK && sub != nullptr) {
        if (record != nullptr) record->opened = true;
        Walk(sub, mode, depth + 1, budget, record, how);
        sub->Release();
      }
      // The wrong kind must be refused.
      KELIFStream* wrong = nullptr;
      if (storage->OpenStream(child.name.c_str(), nullptr, mode, 0, &wrong) == S_OK) {
        Check(wrong != nullptr);
        wrong->Release();
      }
    } else {
      // Whatever else a listing gives, a host may open it as a stream, as the
      // wrapper's copy does.
      KELIFStream* stream = nullptr;
      HRESULT rc = storage->OpenStream(child.name.c_str(), nullptr, mode, 0, &stream);
      if (record != nullptr) record->opening = rc;
      if (rc == S_OK && stream != nullptr) {
        if (record != nullptr) record->opened = true;
        WalkStream(stream, budget, record);
        stream->Release();
      }
    }
  }
}

// Opens `bytes` read-only and walks it, recording what it saw in `node`.
HRESULT OpenAndWalk(KELILockBytes* bytes, uint32_t mode, uint8_t how, Node* node,
                    uint64_t* largest = nullptr) {
  KELIStorage* root = nullptr;
  HRESULT rc = KELNmdOpenOnILockBytes(bytes, nullptr, mode, nullptr, 0, &root);
  if (rc != S_OK) {
    Check(root == nullptr);
    return rc;
  }
  Check(root != nullptr);
  Budget budget;
  Walk(root, mode & ~STGM_ACCESS_MASK, 0, &budget, node, how);
  root->Release();
  if (largest != nullptr) *largest = budget.seenAll ? budget.largest : ~0ull;
  return S_OK;
}

// A name for a new element or a rename: short, sometimes odd.
std::u16string MakeName(Script* script) {
  static const char16_t kUnits[] = {u'a', u'b', u'c', u'A', u'/', u'\\', u'!', u':',
                                    u'.', 0x00E9, 0x7F, 0x01, 0xD800, 0xFFFF, u' ', u'z'};
  uint8_t b = script->Byte();
  size_t length = b & 0x1F;
  if (b & 0x20) length += 28;  // around the longest name a storage keeps
  std::u16string name;
  for (size_t i = 0; i < length; ++i) {
    uint8_t u = script->Byte();
    name.push_back((b & 0x40) ? kUnits[u & 15] : static_cast<char16_t>(u'a' + u % 26));
  }
  return name;
}

std::u16string PickName(Script* script, const std::vector<Child>& children) {
  uint8_t b = script->Byte();
  if ((b & 0x80) == 0 && !children.empty()) return children[b % children.size()].name;
  return MakeName(script);
}

void WriteSome(KELIFStream* stream, Script* script) {
  static uint8_t buffer[8192];
  uint32_t writes = 1 + script->Byte() % 3;
  for (uint32_t w = 0; w < writes; ++w) {
    uint32_t count = script->U16() % sizeof buffer;
    uint8_t fill = script->Byte();
    for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(fill + i * 7);
    uint32_t written = 0;
    HRESULT rc = stream->Write(buffer, count, &written);
    if (Tracing())
      std::fprintf(stderr, "tree_fuzz:   Write %u -> %08x\n", count, static_cast<unsigned>(rc));
    if (rc != S_OK) break;
    Check(written <= count);
  }
}

// The script's changes on a writable root; returns the last root commit's
// result. *faithful is cleared when a storage was released without a
// successful commit: its record then keeps naming what it named before, so
// children made in it are saved but not found again, by design, and the
// reopened tree may rightly differ from what the open root showed.
HRESULT Modify(KELIStorage* root, uint32_t childMode, Script* script, bool* faithful) {
  std::vector<KELIStorage*> stack{root};
  for (uint32_t op = 0; op < kMaxOps && !script->Done(); ++op) {
    KELIStorage* current = stack.back();
    if (Tracing()) {
      // The root's children as its enumerator gives them.
      KELIEnumSTATSTG* e = nullptr;
      if (root->EnumElements(0, nullptr, 0, &e) == S_OK) {
        STATSTG r;
        uint32_t got = 0;
        std::fprintf(stderr, "tree_fuzz: [root:");
        while (e->Next(1, &r, &got) == S_OK && got == 1) {
          std::string narrow;
          for (const KELCHAR* c = r.pwcsName; c != nullptr && *c != 0; ++c)
            narrow.push_back(*c >= 0x20 && *c < 0x7F ? static_cast<char>(*c) : '?');
          std::fprintf(stderr, " %s/%u/%llu", narrow.c_str(), r.type,
                       static_cast<unsigned long long>(r.cbSize.QuadPart));
          KELNmdTaskMemFree(r.pwcsName);
        }
        std::fprintf(stderr, "]\n");
        e->Release();
      }
    }
    std::vector<Child> children = List(current, 0);
    uint8_t code = script->Byte();
    uint32_t mode = childMode;
    if (code & 0x80) mode ^= STGM_TRANSACTED;
    if (code & 0x40) mode |= STGM_CREATE;
    switch (code % 12) {
      case 0:
      case 1: {  // a stream made or opened, read a little, written
        std::u16string name = PickName(script, children);
        KELIFStream* stream = nullptr;
        HRESULT rc = (code % 12 == 0)
                         ? current->CreateStream(name.c_str(), mode, 0, 0, &stream)
                         : current->OpenStream(name.c_str(), nullptr, mode & ~STGM_CREATE, 0,
                                               &stream);
        Trace(code % 12 == 0 ? "CreateStream" : "OpenStream", name, rc, mode);
        if (rc != S_OK) {
          if (code % 12 == 0) Check(stream == nullptr);
          break;
        }
        Check(stream != nullptr);
        uint8_t skip = script->Byte();
        if (skip & 1) {
          uint8_t sink[64];
          uint32_t got = 0;
          HRESULT read = stream->Read(sink, skip >> 2, &got);
          Check(got <= static_cast<uint32_t>(skip >> 2));
          Trace("  Read", std::u16string(), read);
        }
        WriteSome(stream, script);
        if (skip & 2) Trace("  Commit", name, stream->Commit(STGC_DEFAULT));
        stream->Release();
        break;
      }
      case 2:
      case 3: {  // a storage made or opened, and entered
        std::u16string name = PickName(script, children);
        KELIStorage* sub = nullptr;
        HRESULT rc = (code % 12 == 2)
                         ? current->CreateStorage(name.c_str(), mode, 0, 0, &sub)
                         : current->OpenStorage(name.c_str(), nullptr, mode & ~STGM_CREATE,
                                                nullptr, 0, &sub);
        Trace(code % 12 == 2 ? "CreateStorage" : "OpenStorage", name, rc, mode);
        if (rc != S_OK) {
          if (code % 12 == 2) Check(sub == nullptr);
          break;
        }
        Check(sub != nullptr);
        if (stack.size() < static_cast<size_t>(kMaxDepth)) {
          stack.push_back(sub);
        } else {
          if (sub->Commit(STGC_DEFAULT) != S_OK) *faithful = false;
          sub->Release();
        }
        break;
      }
      case 4:  // back to the parent, committed or not
        if (stack.size() > 1) {
          HRESULT rc = S_FALSE;
          if (script->Byte() & 1) rc = stack.back()->Commit(STGC_DEFAULT);
          Trace("Release", u"(up)", rc);
          if (rc != S_OK) *faithful = false;
          stack.back()->Release();
          stack.pop_back();
        }
        break;
      case 5: {
        std::u16string name = PickName(script, children);
        Trace("DestroyElement", name, current->DestroyElement(name.c_str()));
        break;
      }
      case 6: {
        std::u16string from = PickName(script, children);
        std::u16string to = PickName(script, children);
        HRESULT rc = current->RenameElement(from.c_str(), to.c_str());
        Trace("RenameElement", from + u" -> " + to, rc);
        break;
      }
      case 7: {
        CLSID clsid;
        uint8_t raw[sizeof clsid];
        for (uint8_t& r : raw) r = script->Byte();
        std::memcpy(&clsid, raw, sizeof clsid);
        HRESULT rc = current->SetClass(clsid);
        Trace("SetClass", std::u16string(), rc);
        if (rc == S_OK) {
          CLSID back;
          std::memset(&back, 0, sizeof back);
          if (KELReadClassStg(current, &back) == S_OK)
            Check(std::memcmp(&back, &clsid, sizeof back) == 0);
        }
        break;
      }
      case 8:
        Trace("Commit", u"(current)", current->Commit(STGC_DEFAULT));
        break;
      case 9:
        Trace("Commit", u"(root)", root->Commit(STGC_DEFAULT));
        break;
      case 10: {  // a read-only look at the current storage as it stands
        Budget budget;
        budget.elements = 64;
        budget.bytes = 1u << 16;
        // Transacted, since a transacted parent opens only transacted children.
        Trace("Walk", u"(current)", S_OK);
        Walk(current, STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, 0, &budget, nullptr,
             script->Byte());
        break;
      }
      case 11: {
        if (code & 0x20) {  // one stream copied into another through CopyTo
          std::u16string from = PickName(script, children);
          std::u16string to = PickName(script, children);
          KELIFStream* source = nullptr;
          KELIFStream* target = nullptr;
          HRESULT rc = current->OpenStream(from.c_str(), nullptr, mode & ~STGM_CREATE, 0, &source);
          Trace("OpenStream", from, rc, mode);
          if (rc != S_OK) break;
          rc = current->CreateStream(to.c_str(), mode | STGM_CREATE, 0, 0, &target);
          Trace("CreateStream", to, rc, mode | STGM_CREATE);
          if (rc == S_OK) {
            ULARGE_INTEGER count, read, written;
            count.QuadPart = script->U16();
            read.QuadPart = written.QuadPart = 0;
            rc = source->CopyTo(target, count, &read, &written);
            Trace("  CopyTo", std::u16string(), rc);
            if (rc == S_OK)
              Check(read.QuadPart <= count.QuadPart && written.QuadPart <= read.QuadPart);
            if (script->Byte() & 1) target->Commit(STGC_DEFAULT);
            target->Release();
          }
          source->Release();
          break;
        }
        // Operations the storage does not offer.
        current->Revert();
        current->SetStateBits(0, 0);
        current->SetElementTimes(nullptr, nullptr, nullptr, nullptr);
        current->MoveElementTo(nullptr, nullptr, nullptr, 0);
        void* same = nullptr;
        if (current->QueryInterface(IID_IStorage, &same) == S_OK && same != nullptr)
          static_cast<KELIStorage*>(same)->Release();
        break;
      }
    }
  }
  // Everything open is committed upwards, then the root.
  while (stack.size() > 1) {
    HRESULT rc = stack.back()->Commit(STGC_DEFAULT);
    Trace("Commit", u"(up, at end)", rc);
    if (rc != S_OK) *faithful = false;
    stack.back()->Release();
    stack.pop_back();
  }
  HRESULT rc = root->Commit(STGC_DEFAULT);
  Trace("Commit", u"(root, at end)", rc);
  return rc;
}

void CountFault(void* context, const KELNmdContainerFault* fault) {
  Check(fault != nullptr && fault->message != nullptr);
  if (Tracing()) std::fprintf(stderr, "tree_fuzz: fault: %s\n", fault->message);
  ++*static_cast<uint32_t*>(context);
}

// Whether the verification finds the document on `bytes` free of faults;
// the inspection runs too, since both must survive any content.
bool Sound(KELILockBytes* bytes) {
  KELNmdContainerInfo info;
  KELNmdInspectContainer(bytes, &info);
  uint32_t faults = 0;
  HRESULT rc = KELNmdVerifyContainer(bytes, CountFault, &faults);
  Check((rc == S_OK) == (faults == 0) || KEL_FAILED(rc));
  return rc == S_OK;
}

// The current contents of a memory byte array, copied out.
std::vector<uint8_t> Contents(KELILockBytes* bytes) {
  void* block = nullptr;
  uint64_t size = 0;
  std::vector<uint8_t> image;
  if (KELNmdGetMemFromILockBytes(bytes, &block, &size) == S_OK && size != 0 && block != nullptr)
    image.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  size_t scriptSize = data[0];
  if (scriptSize > size - 1) scriptSize = size - 1;
  Script script(data + 1, scriptSize);
  const uint8_t* doc = data + 1 + scriptSize;
  const size_t docSize = size - 1 - scriptSize;
  const uint8_t options = script.Byte();

  // Read-only: open and walk everything.
  KELILockBytes* bytes = kel::fuzz::MemoryCopy(doc, docSize);
  if (bytes == nullptr) return 0;
  uint32_t readMode = STGM_READ | STGM_SHARE_EXCLUSIVE | ((options & 1) ? STGM_TRANSACTED : 0);
  const bool sound = Sound(bytes);
  Node original;
  original.type = STGTY_STORAGE;
  uint64_t largest = 0;
  HRESULT opened = OpenAndWalk(bytes, readMode, options, sound ? &original : nullptr, &largest);
  bytes->Release();
  if (opened != S_OK) return 0;

  // Writable, on a copy: the script's changes, then the saved bytes again.
  bytes = kel::fuzz::MemoryCopy(doc, docSize);
  if (bytes == nullptr) return 0;
  // The copy reads and writes each stream whole, holes as zeros: a few bytes
  // of input may describe gigabytes, which is no fault, only slow.
  if ((options & 8) && largest <= kMaxCopiedStream) {
    // First the wrapper's safe rewrite of the byte array, which copies the
    // whole tree into a new document there, then keeps it or puts the old
    // bytes back.
    KELNmdStorage* wrapper = nullptr;
    HRESULT rc = KELNmdStorage::OpenRootStg(bytes, STGM_READWRITE, wrapper, 1);
    Trace("OpenRootStg", u"(copy)", rc);
    if (rc != S_OK) {
      Check(wrapper == nullptr);
    } else {
      const int discard = (options & 0x10) ? 1 : 0;
      wrapper->Close(discard);
      if (sound && discard) {
        Check(Contents(bytes) == std::vector<uint8_t>(doc, doc + docSize));
      } else if (sound) {
        // Names and bytes are copied, class ids are not.
        Check(Sound(bytes));
        Node copied;
        copied.type = STGTY_STORAGE;
        Check(OpenAndWalk(bytes, readMode, 0, &copied) == S_OK);
        std::string where;
        if (!Keeps(original, copied, true, &where)) {
          std::fprintf(stderr, "tree_fuzz: the rewritten tree differs: %s\n", where.c_str());
          __builtin_trap();
        }
      }
    }
  }
  uint32_t rootMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  if (options & 2) rootMode |= STGM_TRANSACTED;
  uint32_t childMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  if (options & 4) childMode |= STGM_TRANSACTED;
  KELIStorage* root = nullptr;
  if (KELNmdOpenOnILockBytes(bytes, nullptr, rootMode, nullptr, 0, &root) != S_OK) {
    Check(root == nullptr);
    bytes->Release();
    return 0;
  }
  bool faithful = true;
  HRESULT committed = Modify(root, childMode, &script, &faithful);
  Node before;
  before.type = STGTY_STORAGE;
  if (committed == S_OK) {
    Budget budget;
    Walk(root, STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, 0, &budget, &before, 0);
  }
  root->Release();
  std::vector<uint8_t> image = Contents(bytes);
  bytes->Release();
  if (committed != S_OK) return 0;
  if (const char* keep = std::getenv("TREE_FUZZ_SAVE")) {
    // The committed bytes, to look at with the command-line tool.
    if (std::FILE* out = std::fopen(keep, "wb")) {
      std::fwrite(image.data(), 1, image.size(), out);
      std::fclose(out);
    }
  }

  // What was committed opens again. When the input was sound, the saved
  // document is sound too and holds the same tree; a damaged one may lose
  // what could not be reached (a damaged directory may even name a child
  // twice, and each save reverses which of the two a name finds).
  KELILockBytes* again = kel::fuzz::MemoryCopy(image.data(), image.size());
  if (again == nullptr) return 0;
  Node after;
  after.type = STGTY_STORAGE;
  Check(OpenAndWalk(again, STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, 0, &after) == S_OK);
  const bool stillSound = Sound(again);
  again->Release();
  if (!sound || !faithful) return 0;
  if (!stillSound) {
    std::fprintf(stderr, "tree_fuzz: a sound document was saved with faults\n");
    __builtin_trap();
  }
  std::string where;
  if (!Keeps(before, after, false, &where)) {
    std::fprintf(stderr, "tree_fuzz: the reopened tree differs: %s\n", where.c_str());
    __builtin_trap();
  }
  return 0;
}
