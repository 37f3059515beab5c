/*
 * Gives the compound file tests their input and a common form for comparing results. Fixture files
 * are read into strings, which tests may patch with the little-endian helpers and then wrap as an
 * in-memory byte array. A storage is walked through its public interface into a flat tree keyed by
 * path, with a hash standing for each stream's content. The JSON beside a fixture is turned into
 * the same form, so expected and actual trees compare with a plain ==.
 */
#include "tests/cfb/cfb_fixture.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/support/interface_ref.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {

// The bound is written out, so adding a fixture means raising it, and each name also needs its
// .json file for the tests that read expectations.
const char* const kCfbFixtures[10] = {"gsf_small_v3_512.cfb",     "gsf_small_v4_4096.cfb",
                                      "gsf_tree_v3_512.cfb",      "gsf_tree_v4_4096_libgsf_bug.cfb",
                                      "gsf_createole_folder.cfb", "wine_small_v3_512.cfb",
                                      "lo_hello_from_txt.doc",    "lo_sheet_from_csv.xls",
                                      "lo_slides_from_fodp.ppt",  "wixl_minimal.msi"};

std::string CfbFixturePath(const std::string& name) {
  return std::string(KEL_CFB_DATA) + "/" + name;
}

// A file that cannot be read gives an empty string, the same as an empty file, so callers should
// check for that.
std::string ReadCfbFixture(const std::string& name) {
  std::string content;
  if (!ReadWholeFile(CfbFixturePath(name), &content)) content.clear();
  return content;
}

// False covers both a missing file and text that does not parse; the parser's message is dropped.
bool ReadCfbExpectation(const std::string& name, JsonValue* json) {
  std::string text;
  std::string error;
  return ReadWholeFile(CfbFixturePath(name + ".json"), &text) && ParseJson(text, json, &error);
}

// Copies the content, so the string may be changed afterwards without affecting the array. The
// caller owns the returned reference, and null means that memory or the array could not be had.
KELILockBytes* MemoryBytesOf(const std::string& content) {
  // An empty array has no block at all.
  void* block = nullptr;
  if (!content.empty()) {
    KELNmdMemAlloc(&block, content.size());
    if (block == nullptr) return nullptr;
    std::memcpy(block, content.data(), content.size());
  }
  KELILockBytes* bytes = nullptr;
  // On success the array has taken over the block, so it is freed here only when the creation
  // failed.
  if (KELNmdCreateMemILockBytes(&bytes, block, content.size(), 1) != S_OK) {
    if (block != nullptr) KELNmdMemFree(block);
    return nullptr;
  }
  return bytes;
}

bool operator==(const ElementFacts& a, const ElementFacts& b) {
  return a.type == b.type && a.size == b.size && a.sha256 == b.sha256 && a.clsid == b.clsid &&
         a.stateBits == b.stateBits && a.created == b.created && a.modified == b.modified &&
         a.children == b.children;
}

void PrintTo(const ElementFacts& f, std::ostream* os) {
  *os << "{type " << f.type << ", size " << f.size << ", sha " << f.sha256 << ", clsid " << f.clsid
      << ", bits " << f.stateBits << ", times " << f.created << "/" << f.modified << ", children "
      << f.children << "}";
}

// Writes 36 characters and a terminator, which fit the 40 bytes. Capitals and the lack of braces
// matter, because the result is compared as text with the ids in the JSON files.
std::string GuidText(const GUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", id.Data1,
                id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

// Turns a zero-terminated UTF-16 name into UTF-8 for use in paths. Reading one unit ahead is fine,
// since at worst it is the terminator.
std::string Utf8Of(const KELCHAR* name) {
  std::string out;
  for (size_t i = 0; name[i] != 0; ++i) {
    uint32_t code = name[i];
    if (code >= 0xD800 && code < 0xDC00 && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
      // below as F0 9F 98 80. A surrogate without its partner skips this and is written as three
      // bytes.
      code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

namespace {

uint64_t TimeOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

ElementFacts FactsOf(const STATSTG& stat) {
  ElementFacts facts;
  facts.type = stat.type;
  // Only a stream's size is kept, so whatever a storage reports as its size cannot make two trees
  // differ. The hash and the child count are left for the callers to fill.
  facts.size = stat.type == STGTY_STREAM ? stat.cbSize.QuadPart : 0;
  facts.clsid = GuidText(stat.clsid);
  facts.stateBits = stat.grfStateBits;
  facts.created = TimeOf(stat.ctime);
  facts.modified = TimeOf(stat.mtime);
  return facts;
}

// Reads the stream in requests of `piece` bytes and hashes it. The size from the parent's listing,
// the one the stream states and the number of bytes read must all agree, or the result is E_FAIL.
// `piece` must not be 0, as a read of nothing is taken for the end.
HRESULT ReadStream(KELIStorage* parent, const KELCHAR* name, uint32_t piece, ElementFacts* facts) {
  Ref<KELIFStream> stream;
  HRESULT rc = parent->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.out());
  if (rc != S_OK) return rc;
  STATSTG own;
  rc = stream->Stat(&own, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  if (own.cbSize.QuadPart != facts->size || own.type != STGTY_STREAM) return E_FAIL;
  std::vector<uint8_t> buffer(piece);
  Sha256 hash;
  uint64_t total = 0;
  while (true) {
    uint32_t got = 0;
    rc = stream->Read(buffer.data(), piece, &got);
    if (rc != S_OK) return rc;
    if (got == 0) break;
    hash.Update(buffer.data(), got);
    total += got;
  }
  if (total != facts->size) return E_FAIL;
  facts->sha256 = hash.HexDigest();
  return S_OK;
}

// Adds everything below `storage` to the tree, depth first, and counts only the direct children.
// An element is stored after it has been read in full, so a failure leaves the tree with what was
// finished before it.
HRESULT ReadBelow(KELIStorage* storage, const std::string& prefix, Tree* tree, uint32_t piece,
                  uint32_t* children) {
  Ref<KELIEnumSTATSTG> list;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, list.out());
  if (rc != S_OK) return rc;
  *children = 0;
  while (true) {
    STATSTG stat;
    uint32_t got = 0;
    rc = list->Next(1, &stat, &got);
    // S_FALSE with nothing fetched is the normal end of the list and becomes S_OK; an error is
    // passed on.
    if (got == 0) return rc == S_FALSE ? S_OK : rc;
    ++*children;
    ElementFacts facts = FactsOf(stat);
    const std::string path = prefix + Utf8Of(stat.pwcsName);
    if (stat.type == STGTY_STREAM) {
      rc = ReadStream(storage, stat.pwcsName, piece, &facts);
    } else {
      Ref<KELIStorage> child;
      rc = storage->OpenStorage(stat.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr,
                                0, child.out());
      if (rc == S_OK) rc = ReadBelow(child.get(), path + "/", tree, piece, &facts.children);
    }
    // The name was allocated for the caller, so it is freed before the result is checked, which
    // covers the failing path too.
    KELNmdTaskMemFree(stat.pwcsName);
    if (rc != S_OK) return rc;
    (*tree)[path] = facts;
  }
}

}  // namespace

// The root has no path and is not in the tree; its child count is dropped.
HRESULT ReadTree(KELIStorage* storage, Tree* tree, uint32_t piece) {
  uint32_t children = 0;
  return ReadBelow(storage, "", tree, piece, &children);
}

HRESULT FactsOfStorage(KELIStorage* storage, ElementFacts* facts) {
  STATSTG stat;
  HRESULT rc = storage->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  *facts = FactsOf(stat);
  Tree below;
  // The child count comes from a full walk, so an unreadable stream anywhere below makes this fail
  // as well.
  return ReadBelow(storage, "", &below, 1 << 16, &facts->children);
}

void ExpectedTree(const JsonValue& json, Tree* tree, ElementFacts* root) {
  auto facts = [](const JsonValue& e) {
    ElementFacts f;
    const bool stream = e["type"].text == "stream";
    f.type = stream ? STGTY_STREAM : STGTY_STORAGE;
    f.size = stream ? e["size"].AsUint() : 0;
    f.sha256 = stream ? e["sha256"].text : "";
    // An entry without a class id must equal a storage whose id is all zeros, in the form GuidText
    // gives it.
    f.clsid = e.Find("clsid") != nullptr ? e["clsid"].text : "00000000-0000-0000-0000-000000000000";
    f.stateBits = static_cast<uint32_t>(e["state_bits"].AsUint());
    f.created = e["create_time"].AsUint();
    f.modified = e["modify_time"].AsUint();
    f.children = static_cast<uint32_t>(e["children"].AsUint());
    return f;
  };
  *root = facts(json["root"]);
  root->type = STGTY_STORAGE;
  for (const JsonValue& e : json["entries"].items) {
    std::string path;
    // Joins the names as ReadBelow does, so "Sub" and "x" give the key "Sub/x".
    for (const JsonValue& name : e["names"].items) path += (path.empty() ? "" : "/") + name.text;
    (*tree)[path] = facts(e);
  }
}

// Low byte first, as the format stores numbers: 0x1234 becomes 34 12. It overwrites in place, so
// the offset must lie inside the string.
void Put16(std::string* bytes, uint64_t offset, uint16_t value) {
  for (int i = 0; i < 2; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

void Put32(std::string* bytes, uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

uint32_t Get32(const std::string& bytes, uint64_t offset) {
  uint32_t value = 0;
  // The cast keeps a byte such as 0xFE from being sign-extended and setting the higher bits.
  // Starting at the top byte, 05 01 00 00 gives 261.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

}  // namespace test
}  // namespace kel
