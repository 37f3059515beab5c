// A document in a file, end to end: create it, write a stream in a storage,
// commit, open it again, read and list what it holds, then make a transacted
// change and drop it by releasing without a commit.
//
// Usage: kel_example_file [PATH]   (default: example.k3 in the current folder)
#include <cstdio>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"

namespace {

constexpr uint32_t kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kChild = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

// UTF-16 names: the interfaces take NUL-terminated 16-bit units.
const KELCHAR kNotes[] = {u'n', u'o', u't', u'e', u's', 0};
const KELCHAR kToday[] = {u't', u'o', u'd', u'a', u'y', 0};

bool Check(HRESULT rc, const char* what) {
  if (rc == S_OK) return true;
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(rc));
  return false;
}

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* c = text; *c != 0; ++c) out.push_back(static_cast<unsigned char>(*c));
  return out;
}

// The whole content of notes/today in the document at `path`, or "?".
std::string ReadToday(const std::u16string& path) {
  KELIStorage* root = nullptr;
  if (KELNmdOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root) != S_OK) return "?";
  std::string text = "?";
  KELIStorage* notes = nullptr;
  KELIFStream* today = nullptr;
  if (root->OpenStorage(kNotes, nullptr, kRead, nullptr, 0, &notes) == S_OK &&
      notes->OpenStream(kToday, nullptr, kRead, 0, &today) == S_OK) {
    text.clear();
    char buffer[256];
    uint32_t got = 0;
    // A stream is read on from where the last read ended, until a read
    // delivers nothing.
    while (today->Read(buffer, sizeof buffer, &got) == S_OK && got > 0) text.append(buffer, got);
    today->Release();
  }
  if (notes != nullptr) notes->Release();
  root->Release();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::u16string path = Widen(argc > 1 ? argv[1] : "example.k3");

  // Create: a storage "notes" holding a stream "today". Nothing is in the
  // file until the root commits; a child storage commits its list of children.
  KELIStorage* root = nullptr;
  if (!Check(KELNmdCreateDocFile(path.c_str(), kCreate, 0, &root), "create")) return 1;
  KELIStorage* notes = nullptr;
  KELIFStream* today = nullptr;
  bool ok = Check(root->CreateStorage(kNotes, kChild, 0, 0, &notes), "create storage") &&
            Check(notes->CreateStream(kToday, kChild, 0, 0, &today), "create stream");
  const char text[] = "written, committed, read back";
  uint32_t written = 0;
  if (ok) ok = Check(today->Write(text, sizeof text - 1, &written), "write");
  if (today != nullptr) today->Release();
  if (ok) ok = Check(notes->Commit(STGC_DEFAULT), "commit storage");
  if (notes != nullptr) notes->Release();
  if (ok) ok = Check(root->Commit(STGC_DEFAULT), "commit root");
  root->Release();  // releasing saves nothing: the commit above did
  if (!ok) return 1;

  // Open again, read, and list the root.
  if (ReadToday(path) != text) {
    std::fprintf(stderr, "read back something else\n");
    return 1;
  }
  if (!Check(KELNmdOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root), "open")) return 1;
  KELIEnumSTATSTG* list = nullptr;
  if (!Check(root->EnumElements(0, nullptr, 0, &list), "list")) return 1;
  STATSTG stat;
  uint32_t listed = 0;
  while (list->Next(1, &stat, nullptr) == S_OK) {
    ++listed;
    KELNmdTaskMemFree(stat.pwcsName);  // each name is the caller's to free
  }
  list->Release();
  root->Release();
  if (listed != 1) {
    std::fprintf(stderr, "listed %u children, not 1\n", listed);
    return 1;
  }

  // A transacted change: writes reach the document only through commits of
  // the stream, its storage and the root. Released without them, it is gone.
  if (!Check(KELNmdOpenStorage(path.c_str(), nullptr, kChild | STGM_TRANSACTED, nullptr, 0, &root),
             "open transacted")) {
    return 1;
  }
  ok = Check(root->OpenStorage(kNotes, nullptr, kChild | STGM_TRANSACTED, nullptr, 0, &notes),
             "open storage") &&
       Check(notes->OpenStream(kToday, nullptr, kChild | STGM_TRANSACTED, 0, &today),
             "open stream");
  const char draft[] = "a draft never committed";
  if (ok) ok = Check(today->Write(draft, sizeof draft - 1, &written), "write draft");
  if (today != nullptr) today->Release();
  if (notes != nullptr) notes->Release();
  root->Release();
  if (!ok) return 1;
  if (ReadToday(path) != text) {
    std::fprintf(stderr, "the dropped change reached the document\n");
    return 1;
  }
  std::printf("file round trip: ok\n");
  return 0;
}
