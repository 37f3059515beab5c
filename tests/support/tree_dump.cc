/*
 * Turns a storage tree into a sorted map from path to text, so that two documents compare as two
 * maps. DumpImage opens a root storage on a memory copy of the bytes and hands it to DumpTree,
 * which clears the map, records the root and lets DumpStorage recurse through the enumerators.
 * VerifyImage gives the same kind of copy to the library's verifier instead. References that these
 * functions must drop again sit in a Held, so an early return releases them too.
 */
#include "tests/support/tree_dump.h"

#include <cstdio>
#include <cstring>

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"

namespace kel {
namespace test {

namespace {

constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Owns one reference, stored through &p by the call that opens the interface. Copies are deleted
// because two holders would release the same reference twice.
template <typename T>
struct Held {
  T* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p != nullptr) p->Release();
  }
};

std::string ClassText(const CLSID& c) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", c.Data1,
                c.Data2, c.Data3, c.Data4[0], c.Data4[1], c.Data4[2], c.Data4[3], c.Data4[4],
                c.Data4[5], c.Data4[6], c.Data4[7]);
  return text;
}

// The 32-bit FNV-1a hash. It only shortens streams in Describe; dumps are compared by their full
// bytes.
uint32_t Hash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

HRESULT DumpStorage(KELIStorage* stg, const std::string& path, int depth, TreeDump* out) {
  // DumpTree starts at depth 1, so storages nested down to depth 16 are listed and a call at 17
  // fails.
  if (depth > kDumpMaxDepth) return STG_E_DOCFILECORRUPT;
  Held<KELIEnumSTATSTG> e;
  HRESULT rc = stg->EnumElements(0, nullptr, 0, &e.p);
  if (rc != S_OK) return rc;
  for (;;) {
    // The count covers the whole dump, root included, because every level of the recursion fills
    // the same map.
    if (out->size() > kDumpMaxElements) return STG_E_DOCFILECORRUPT;
    STATSTG st;
    KELNmdClearStatStg(&st);
    uint32_t got = 0;
    rc = e.p->Next(1, &st, &got);
    if (rc == S_FALSE) return S_OK;
    if (rc != S_OK) return rc;
    if (st.pwcsName == nullptr) return STG_E_INVALIDNAME;
    // The name is copied first, so that the enumerator's allocation can be freed before any of the
    // returns below.
    std::u16string name(st.pwcsName);
    KELNmdTaskMemFree(st.pwcsName);
    const std::string child = (path == "/" ? "/" : path + "/") + NameText(name.c_str());
    if (st.type == STGTY_STORAGE) {
      Held<KELIStorage> sub;
      rc = stg->OpenStorage(name.c_str(), nullptr, kRead, nullptr, 0, &sub.p);
      if (rc != S_OK) return rc;
      STATSTG own;
      KELNmdClearStatStg(&own);
      rc = sub.p->Stat(&own, STATFLAG_NONAME);
      if (rc != S_OK) return rc;
      (*out)[child] = StorageValue(own.clsid);
      rc = DumpStorage(sub.p, child, depth + 1, out);
      if (rc != S_OK) return rc;
    } else {
      Held<KELIFStream> s;
      rc = stg->OpenStream(name.c_str(), nullptr, kRead, 0, &s.p);
      if (rc != S_OK) return rc;
      std::string bytes;
      char buffer[4096];
      for (;;) {
        uint32_t read = 0;
        rc = s.p->Read(buffer, sizeof buffer, &read);
        if (rc != S_OK) return rc;
        if (read == 0) break;
        bytes.append(buffer, read);
        // Checked after each piece, so a stream of exactly 1 MiB passes and a longer one stops
        // within one buffer of the bound.
        if (bytes.size() > kDumpMaxStreamBytes) return STG_E_DOCFILECORRUPT;
      }
      (*out)[child] = StreamValue(bytes);
    }
  }
}

}  // namespace

std::string StorageValue(const CLSID& clsid) { return "storage " + ClassText(clsid); }
std::string StreamValue(const std::string& bytes) { return "stream " + bytes; }

std::string NameText(const KELCHAR* name) {
  std::string out;
  for (const KELCHAR* p = name; *p != 0; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '\\' && *p != '/') {
      out += static_cast<char>(*p);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(*p));
      out += esc;
    }
  }
  return out;
}

HRESULT DumpTree(KELIStorage* root, TreeDump* out) {
  out->clear();
  STATSTG own;
  KELNmdClearStatStg(&own);
  HRESULT rc = root->Stat(&own, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  (*out)["/"] = StorageValue(own.clsid);
  return DumpStorage(root, "/", 1, out);
}

KELILockBytes* MemoryCopy(const void* bytes, size_t size) {
  void* block = nullptr;
  // Empty input allocates nothing and creates the array over a null block of size 0.
  if (size != 0) {
    KELNmdMemAlloc(&block, size);
    if (block == nullptr) return nullptr;
    std::memcpy(block, bytes, size);
  }
  KELILockBytes* array = nullptr;
  if (KELNmdCreateMemILockBytes(&array, block, size, 1) != S_OK) {
    // The array owns the block only once it has been created; until then it must be freed here.
    if (block != nullptr) KELNmdMemFree(block);
    return nullptr;
  }
  return array;
}

std::string MemoryBytes(KELILockBytes* bytes) {
  void* block = nullptr;
  uint64_t size = 0;
  if (KELNmdGetMemFromILockBytes(bytes, &block, &size) != S_OK || block == nullptr) return "";
  return std::string(static_cast<const char*>(block), static_cast<size_t>(size));
}

HRESULT DumpImage(const std::string& bytes, TreeDump* out) {
  out->clear();
  Held<KELILockBytes> copy;
  copy.p = MemoryCopy(bytes.data(), bytes.size());
  if (copy.p == nullptr) return STG_E_INSUFFICIENTMEMORY;
  // Declared after the copy, so the root is released before the byte array it reads from.
  Held<KELIStorage> root;
  HRESULT rc = KELNmdOpenOnILockBytes(copy.p, nullptr, kRead, nullptr, 0, &root.p);
  if (rc != S_OK) return rc;
  return DumpTree(root.p, out);
}

namespace {
void CollectFault(void* context, const KELNmdContainerFault* fault) {
  std::string* out = static_cast<std::string*>(context);
  *out += "  ";
  *out += fault->message != nullptr ? fault->message : "(no message)";
  *out += "\n";
}
}  // namespace

std::string VerifyImage(const std::string& bytes) {
  Held<KELILockBytes> copy;
  copy.p = MemoryCopy(bytes.data(), bytes.size());
  if (copy.p == nullptr) return "no memory for a copy to verify";
  std::string faults;
  const HRESULT rc = KELNmdVerifyContainer(copy.p, CollectFault, &faults);
  // Either sign is enough for a report: an answer other than S_OK, or a fault passed to the
  // callback.
  if (rc == S_OK && faults.empty()) return "";
  char code[64];
  std::snprintf(code, sizeof code, "verification answered %08x:\n", static_cast<unsigned>(rc));
  return code + faults;
}

bool HoldsNothingCommitted(HRESULT openResult, const TreeDump& found) {
  if (openResult != S_OK) return true;
  // A root that carries a class id does not match, even when it has no elements.
  return found == TreeDump{{"/", StorageValue(CLSID{})}};
}

std::string Describe(const TreeDump& tree) {
  std::string out;
  for (const auto& entry : tree) {
    out += "  " + entry.first + " ";
    if (entry.second.compare(0, 7, "stream ") == 0) {
      char text[48];
      // The 7 characters of "stream " are taken off the size, but the hash runs over the whole
      // value, prefix included.
      std::snprintf(text, sizeof text, "stream %zu bytes #%08x", entry.second.size() - 7,
                    Hash(entry.second));
      out += text;
    } else {
      out += entry.second;
    }
    out += "\n";
  }
  return out;
}

}  // namespace test
}  // namespace kel
