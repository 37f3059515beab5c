/* A C host: creates a document on a memory byte array, writes a stream,
   commits, reads the stream back and enumerates the root, all through the
   C form of the interfaces (each object's lpVtbl table). */
#include <stdio.h>
#include <string.h>

#include "kelsyscompfile/kelsyscompfile.h"

#define MODE (STGM_READWRITE | STGM_SHARE_EXCLUSIVE)

static int Failed(const char* what, HRESULT rc) {
  fprintf(stderr, "host_example: %s failed: 0x%08X\n", what, (unsigned)rc);
  return 1;
}

/* Prints a name of 16-bit units; units outside ASCII as '?'. */
static void PrintName(const KELCHAR* name) {
  for (; name != NULL && *name != 0; ++name) putchar(*name < 0x80 ? (char)*name : '?');
}

int main(void) {
  static const char text[] = "hello from C";
  KELILockBytes* bytes = NULL;
  KELIStorage* root = NULL;
  KELIFStream* stream = NULL;
  KELIEnumSTATSTG* items = NULL;
  char back[sizeof text] = {0};
  uint32_t done = 0;
  int count = 0;
  HRESULT rc = KELNmdCreateMemILockBytes(&bytes, NULL, 0, 1);
  if (rc != S_OK) return Failed("KELNmdCreateMemILockBytes", rc);

  rc = KELNmdCreateOnILockBytes(bytes, MODE | STGM_CREATE, 0, &root);
  if (rc != S_OK) return Failed("KELNmdCreateOnILockBytes", rc);
  rc = root->lpVtbl->CreateStream(root, u"greeting", MODE, 0, 0, &stream);
  if (rc != S_OK) return Failed("CreateStream", rc);
  rc = stream->lpVtbl->Write(stream, text, (uint32_t)sizeof text, &done);
  if (rc == S_OK) rc = stream->lpVtbl->Commit(stream, STGC_DEFAULT);
  stream->lpVtbl->Release(stream);
  stream = NULL;
  if (rc != S_OK) return Failed("Write", rc);
  rc = root->lpVtbl->Commit(root, STGC_DEFAULT);
  root->lpVtbl->Release(root);
  root = NULL;
  if (rc != S_OK) return Failed("Commit", rc);

  /* Open the saved document again, read the stream and list the root. */
  rc = KELNmdOpenOnILockBytes(bytes, NULL, MODE, NULL, 0, &root);
  if (rc != S_OK) return Failed("KELNmdOpenOnILockBytes", rc);
  rc = root->lpVtbl->OpenStream(root, u"greeting", NULL, MODE, 0, &stream);
  if (rc != S_OK) return Failed("OpenStream", rc);
  rc = stream->lpVtbl->Read(stream, back, (uint32_t)sizeof back, &done);
  stream->lpVtbl->Release(stream);
  if (rc != S_OK || done != sizeof text || memcmp(back, text, sizeof text) != 0) {
    return Failed("Read", rc != S_OK ? rc : E_FAIL);
  }
  printf("read back \"%s\"\n", back);

  rc = root->lpVtbl->EnumElements(root, 0, NULL, 0, &items);
  if (rc != S_OK) return Failed("EnumElements", rc);
  for (;;) {
    STATSTG stat;
    KELNmdClearStatStg(&stat);
    done = 0;
    rc = items->lpVtbl->Next(items, 1, &stat, &done);
    if (KEL_FAILED(rc) || done == 0) break;
    printf("%s ", stat.type == STGTY_STORAGE ? "storage" : "stream ");
    PrintName(stat.pwcsName);
    printf(" (%llu bytes)\n", (unsigned long long)stat.cbSize.QuadPart);
    KELNmdTaskMemFree(stat.pwcsName);
    ++count;
  }
  items->lpVtbl->Release(items);
  root->lpVtbl->Release(root);
  bytes->lpVtbl->Release(bytes);
  if (KEL_FAILED(rc) || count != 1) return Failed("Next", KEL_FAILED(rc) ? rc : E_FAIL);
  return 0;
}
