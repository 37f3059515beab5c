// Creates a memory byte array, writes to it, reads it back and takes its block.
#include <cstdio>
#include <cstring>

#include "kelsyscompfile/kelsyscompfile.h"

// Runs each step only if the one before gave S_OK, and releases the byte array before judging the
// result, so success and failure share one release.
int main() {
  KELILockBytes* bytes = nullptr;
  HRESULT rc = KELNmdCreateMemILockBytes(&bytes, nullptr, 0, 1);
  if (rc != S_OK) {
    std::fprintf(stderr, "cannot create a memory byte array: 0x%08X\n",
                 static_cast<unsigned>(rc));
    return 1;
  }
  const char text[] = "hello, compound document";
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  uint32_t written = 0;
  rc = bytes->WriteAt(at, text, sizeof(text), &written);
  // Sized like the text with its NUL, 25 bytes, so a complete read leaves a terminated string to
  // print.
  char back[sizeof(text)] = {};
  uint32_t read = 0;
  if (rc == S_OK) rc = bytes->ReadAt(at, back, sizeof(back), &read);
  void* block = nullptr;
  uint64_t size = 0;
  if (rc == S_OK) rc = KELNmdGetMemFromILockBytes(bytes, &block, &size);
  bytes->Release();
  if (rc != S_OK || read != sizeof(text) || std::memcmp(back, text, sizeof(text)) != 0) {
    std::fprintf(stderr, "round trip failed: 0x%08X\n", static_cast<unsigned>(rc));
    return 1;
  }
  // Only the size is used here; the block pointer is not followed after the release.
  std::printf("wrote %u bytes, read back \"%s\", block held %llu bytes\n", written, back,
              static_cast<unsigned long long>(size));
  return 0;
}
