/*
 * Backs the engine tests with a document held in one memory byte array, plus helpers that write,
 * read and list its elements. Create and Reopen build one root storage after another on that same
 * array, so a Reopen sees what an earlier root commit left there. Both release the current root
 * first, so a MemDoc holds at most one. The helpers hand failures back as a code or as "<code>"
 * text instead of asserting, which lets a test expect them.
 */
#include "tests/engine/engine_fixture.h"

#include <cstdio>

#include "kelsyscompfile/functions.h"

namespace kel {
namespace test {

namespace {

// An array that frees its block when it goes.
KELNmdMemLockBytes* OwningArray() {
  HRESULT rc = S_OK;
  return new KELNmdMemLockBytes(1, nullptr, 0, rc);
}

}  // namespace

MemDoc::MemDoc() : _bytes(OwningArray()), _root(nullptr) {}

MemDoc::~MemDoc() {
  // The root goes before the array it was built on.
  Drop();
  _bytes->Release();
}

HRESULT MemDoc::Create(uint32_t mode) {
  Drop();
  HRESULT rc = S_OK;
  // The last argument sets this apart from Reopen: 1 starts a new document on the array, 0 opens
  // the one already there.
  auto* made = new KELNmdIntStg(_bytes, nullptr, mode, nullptr, rc, 1);
  if (rc != S_OK) {
    // The object exists even when its constructor reports a failure through rc, so it is released
    // here and _root stays null.
    made->Release();
    return rc;
  }
  _root = made;
  return S_OK;
}

HRESULT MemDoc::Reopen(uint32_t mode) {
  Drop();
  HRESULT rc = S_OK;
  auto* made = new KELNmdIntStg(_bytes, nullptr, mode, nullptr, rc, 0);
  if (rc != S_OK) {
    made->Release();
    return rc;
  }
  _root = made;
  return S_OK;
}

void MemDoc::Drop() {
  if (_root != nullptr) _root->Release();
  // Cleared so that the destructor's Drop after an explicit one does not release the root twice.
  _root = nullptr;
}

HRESULT PutStream(KELIStorage* stg, const char16_t* name, const std::string& data, uint32_t mode) {
  KELIFStream* s = nullptr;
  HRESULT rc = stg->CreateStream(name, mode, 0, 0, &s);
  if (rc != S_OK) return rc;
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  // Transacted streams keep only what they commit. The first failure is the one returned, and the
  // stream is released either way.
  if (rc == S_OK) rc = s->Commit(0);
  s->Release();
  return rc;
}

std::string ReadAll(KELIFStream* stream) {
  std::string out;
  char buf[4096];
  for (;;) {
    uint32_t got = 0;
    HRESULT rc = stream->Read(buf, sizeof(buf), &got);
    // A failure discards what was read so far: STG_E_FILENOTFOUND, for one, gives "<80030002>".
    if (rc != S_OK) return "<" + Hex(rc) + ">";
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::string GetStream(KELIStorage* stg, const char16_t* name, uint32_t mode) {
  KELIFStream* s = nullptr;
  HRESULT rc = stg->OpenStream(name, nullptr, mode, 0, &s);
  if (rc != S_OK) return "<" + Hex(rc) + ">";
  std::string out = ReadAll(s);
  s->Release();
  return out;
}

std::vector<Listed> List(KELIStorage* stg, HRESULT* rc) {
  std::vector<Listed> out;
  KELIEnumSTATSTG* e = nullptr;
  HRESULT r = stg->EnumElements(0, nullptr, 0, &e);
  if (rc != nullptr) *rc = r;
  if (r != S_OK) return out;
  STATSTG st;
  while (e->Next(1, &st, nullptr) == S_OK) {
    out.push_back(
        {st.pwcsName != nullptr ? std::u16string(st.pwcsName) : u"", st.type, st.cbSize.QuadPart});
    // Each name belongs to the caller, so it is freed once copied into the list.
    KELNmdTaskMemFree(st.pwcsName);
  }
  e->Release();
  return out;
}

std::string Hex(HRESULT rc) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08X", static_cast<unsigned>(rc));
  return buf;
}

}  // namespace test
}  // namespace kel
