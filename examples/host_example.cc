// A C++ host: builds a document through the plain wrapper objects
// (KELNmdStorage, KELNmdStream) on a memory byte array, writes a stream in a
// sub-storage, commits, reads it back and enumerates the tree.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"

namespace {

constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

int Failed(const char* what, HRESULT rc) {
  std::fprintf(stderr, "host_example_cc: %s failed: 0x%08X\n", what, static_cast<unsigned>(rc));
  return 1;
}

// A null name gives an empty string. Replacement is per 16-bit unit, so a surrogate pair becomes
// two question marks.
std::string Narrow(const KELCHAR* name) {
  std::string out;
  for (; name != nullptr && *name != 0; ++name)
    out += *name < 0x80 ? static_cast<char>(*name) : '?';
  return out;
}

// Lists a storage and everything below it.
HRESULT List(KELNmdStorage* storage, const std::string& prefix, int* count) {
  STATSTG stat;
  short restart = 1;
  HRESULT rc;
  while ((rc = storage->EnumElements(&stat, restart)) == S_OK) {
    // Only the first call asks for a restart; passing 1 again would begin the listing anew instead
    // of moving on.
    restart = 0;
    const std::string path = prefix + Narrow(stat.pwcsName);
    std::printf("%s%s\n", path.c_str(), stat.type == STGTY_STORAGE ? "/" : "");
    ++*count;
    if (stat.type == STGTY_STORAGE) {
      KELNmdStorage* child = nullptr;
      HRESULT opened = storage->OpenStorage(stat.pwcsName, kMode, child);
      if (opened == S_OK) {
        opened = List(child, path + "/", count);
        child->Close(0);
      }
      // A failure below replaces the S_OK of the listing, but is returned only after the name is
      // freed.
      if (opened != S_OK) rc = opened;
    }
    KELNmdTaskMemFree(stat.pwcsName);
    if (KEL_FAILED(rc)) return rc;
  }
  // S_FALSE is the normal end of the listing, so it becomes success for the caller.
  return rc == S_FALSE ? S_OK : rc;
}

}  // namespace

int main() {
  const char text[] = "hello from C++";
  KELILockBytes* bytes = nullptr;
  HRESULT rc = KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1);
  if (rc != S_OK) return Failed("KELNmdCreateMemILockBytes", rc);

  KELNmdStorage* root = nullptr;
  rc = KELNmdStorage::OpenRootStg(bytes, kMode | STGM_CREATE, root, 0);
  if (rc != S_OK) return Failed("OpenRootStg", rc);
  KELNmdStorage* folder = nullptr;
  rc = root->OpenStorage(u"folder", kMode, folder);  // made when missing
  if (rc != S_OK) return Failed("OpenStorage", rc);
  KELNmdStream* stream = nullptr;
  rc = folder->OpenStream(u"greeting", kMode, stream);
  if (rc != S_OK) return Failed("OpenStream", rc);
  uint32_t written = 0;
  rc = stream->Write(text, sizeof text, &written);  // committed at once
  stream->Close();
  // Commits run from the inside out, folder before root. Each is skipped after an earlier failure,
  // while the stream and folder are closed either way.
  if (rc == S_OK) rc = folder->Commit();
  folder->Close(0);
  if (rc == S_OK) rc = root->Commit();
  if (rc != S_OK) return Failed("Commit", rc);

  // The root stays open, so this reads back through the same root object rather than a fresh open
  // of the byte array.
  rc = root->OpenStorage(u"folder", kMode, folder);
  if (rc == S_OK) rc = folder->OpenStream(u"greeting", kMode, stream);
  if (rc != S_OK) return Failed("open again", rc);
  char back[sizeof text] = {};
  uint32_t read = 0;
  rc = stream->Read(back, sizeof back, &read);
  stream->Close();
  folder->Close(0);
  // The size includes the terminating NUL, 15 bytes here, so a full match also makes the buffer
  // printable as a string.
  if (rc != S_OK || read != sizeof text || std::memcmp(back, text, sizeof text) != 0) {
    return Failed("Read", rc != S_OK ? rc : E_FAIL);
  }
  std::printf("read back \"%s\"\n", back);

  int count = 0;
  rc = List(root, "", &count);
  HRESULT closed = root->Close(0);
  bytes->Release();
  // The two expected elements are the folder and the greeting inside it; the root itself is not
  // counted.
  if (rc != S_OK || count != 2) return Failed("EnumElements", rc != S_OK ? rc : E_FAIL);
  if (closed != S_OK) return Failed("Close", closed);
  return 0;
}
