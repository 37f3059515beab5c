/*
 * Runs the kelcf program from a test and looks into its documents through the library, so that the
 * tool's work is judged without asking the tool. Documents and host files live in one folder and
 * the caught output in another, which keeps that output out of listings of the first. Reading goes
 * from Dump or Tree to DumpDocument, which opens the file, and on to DumpStorage, which walks it
 * recursively; writing opens the root, changes it, commits and releases. Each fixture method that
 * opens a document closes it before returning, so that the next one to open it finds it free.
 */
#include "tests/tools/kelcf_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kel {
namespace test {

namespace fs = std::filesystem;

namespace {

// Names as UTF-16 units: ASCII as it is, anything else as a backslash, u and
// four hex digits, so that a surrogate pair shows as two units.
std::string Units(const KELCHAR* name) {
  std::string out;
  for (; name != nullptr && *name != 0; ++name) {
    if (*name >= 0x20 && *name < 0x7F) {
      out.push_back(static_cast<char>(*name));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(*name));
      out += hex;
    }
  }
  return out;
}

std::string Ticks(const FILETIME& t) {
  // The high half is widened before the shift, since moving a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return std::to_string((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Spells the id as its bytes in memory order, in decimal with a dot after each, so that bytes 1,
// 2, 255 read "1.2.255.". This is meant for comparing dumps with each other, not as the usual
// written form of a class id.
std::string ClassBytes(const CLSID& clsid) {
  std::string out;
  const uint8_t* id = reinterpret_cast<const uint8_t*>(&clsid);
  for (size_t i = 0; i < sizeof clsid; ++i) out += std::to_string(id[i]) + ".";
  return out;
}

// Appends every element below `storage` to *out (as Dump when `stats`, only
// paths and contents otherwise) and to *tree when not null.
bool DumpStorage(KELIStorage* storage, const std::string& prefix, bool stats, std::string* out,
                 DocTree* tree) {
  KELIEnumSTATSTG* items = nullptr;
  if (storage->EnumElements(0, nullptr, 0, &items) != S_OK) return false;
  std::map<std::string, std::string> lines;  // sorted, whatever order the enumerator keeps
  bool ok = true;
  while (ok) {
    STATSTG stat;
    // Cleared on each round, so that no field of the previous element can show up in this one's
    // line.
    KELNmdClearStatStg(&stat);
    uint32_t got = 0;
    if (items->Next(1, &stat, &got) != S_OK || got == 0) break;
    const std::string path = prefix + Units(stat.pwcsName);
    std::string line = path + (stat.type == STGTY_STORAGE ? "/" : "");
    if (stats) {
      line += " " + std::to_string(stat.cbSize.QuadPart) + " m" + Ticks(stat.mtime) + " c" +
              Ticks(stat.ctime) + " id" + ClassBytes(stat.clsid);
    }
    line += "\n";
    // Entered before the storage is opened, so that one with nothing in it still has a key in the
    // tree.
    if (tree != nullptr && stat.type == STGTY_STORAGE) (*tree)[path + "/"] = "";
    if (stat.type == STGTY_STORAGE) {
      KELIStorage* sub = nullptr;
      ok = storage->OpenStorage(stat.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr,
                                0, &sub) == S_OK;
      if (ok) {
        // The children's lines go into this storage's own `line`, not into *out. Sorting is
        // therefore done level by level, and a storage's content stays directly below it: the
        // entry for /dir holds "/dir/", then "/dir/inner", then "/dir/sub/" with what is in it.
        ok = DumpStorage(sub, path + "/", stats, &line, tree);
        sub->Release();
      }
    } else {
      KELIFStream* stream = nullptr;
      ok = storage->OpenStream(stat.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                               &stream) == S_OK;
      if (ok) {
        std::string data(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
        uint32_t read = 0;
        // An empty stream is not read at all, as there is no byte to ask for. For others a read
        // that gives fewer bytes than the size promised counts as a failure.
        ok = data.empty() ||
             (stream->Read(&data[0], static_cast<uint32_t>(data.size()), &read) == S_OK &&
              read == data.size());
        stream->Release();
        line += "  [" + data + "]\n";
        if (tree != nullptr) (*tree)[path] = data;
      }
    }
    lines[path] = line;
    // The enumerator allocates the name and leaves it to the caller to free. It is needed until
    // here, because the open calls above use it, and a failed open also passes this line before
    // the loop ends.
    KELNmdTaskMemFree(stat.pwcsName);
  }
  items->Release();
  // Runs after a failure too, so *out may hold part of a document when the result is false; Dump
  // and Tree then return an empty value instead.
  for (const auto& l : lines) *out += l.second;
  return ok;
}

}  // namespace

// A fatal failure here makes googletest skip the test body, so no test runs with an empty folder
// path.
void KelcfTest::SetUp() {
  ASSERT_FALSE(_work.Path().empty());
  ASSERT_FALSE(_io.Path().empty());
}

ProgramResult KelcfTest::Kelcf(const Args& args, const std::string& input,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               long terminateAfterMicros, long killAfterMillis) {
  return RunProgram(KELCF_PROGRAM, args, _work.Path(), _io.Path(), input, env, terminateAfterMicros,
                    killAfterMillis);
}

ProgramResult KelcfTest::KelcfFromFile(const Args& args, const std::string& inputFile) {
  // The two -1 are the defaults of Kelcf, spelt out because the input file comes after them in the
  // parameter list.
  return RunProgram(KELCF_PROGRAM, args, _work.Path(), _io.Path(), std::string(), {}, -1, -1,
                    inputFile);
}

ProgramResult KelcfTest::KelcfToFile(const Args& args, const std::string& outputFile) {
  return RunProgram(KELCF_PROGRAM, args, _work.Path(), _io.Path(), std::string(), {}, -1, -1,
                    std::string(), outputFile);
}

// Creates the document, fills it and reads it back. A failed ASSERT leaves this method but not the
// calling test, which goes on with the failure recorded.
void KelcfTest::MakeSample(const std::string& doc) {
  // Made through the library rather than by six runs of the tool: most tests
  // start from it, and a sanitized tool takes a while to start.
  std::string binary;
  // Built byte by byte because the first value is 0, at which a string made from a plain literal
  // would end.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  const std::string file = _work.File(doc);
  char* narrow = new char[file.size() + 1];
  std::copy(file.begin(), file.end(), narrow);
  narrow[file.size()] = '\0';
  HRESULT rc = S_OK;
  KELNmdFileLockBytes* bytes = new KELNmdFileLockBytes(Widen(file).c_str(), narrow, kMode, 1, rc);
  // The byte array takes over `narrow` when its construction succeeds; after a failure it is still
  // ours to delete.
  if (rc != S_OK) delete[] narrow;
  KELIStorage* root = nullptr;
  if (rc == S_OK) rc = KELNmdCreateOnILockBytes(bytes, kMode, 0, &root);
  // Gives up our own reference in either case. On success the root keeps the byte array alive for
  // the work below.
  bytes->Release();
  ASSERT_EQ(rc, S_OK);
  // Creates one stream with its content and returns the first failure. The stream is released even
  // when the write fails, so that it does not stay open below its storage.
  auto put = [&](KELIStorage* storage, const char16_t* name, const std::string& data) {
    KELIFStream* stream = nullptr;
    HRESULT made = storage->CreateStream(name, kMode, 0, 0, &stream);
    uint32_t written = 0;
    if (made == S_OK)
      made = stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
    if (stream != nullptr) stream->Release();
    return made;
  };
  // Null until created, which tells the cleanup below what there is to release. Once a step fails,
  // the `rc` tests skip the later ones but still let the releases run.
  KELIStorage* dir = nullptr;
  KELIStorage* sub = nullptr;
  KELIStorage* empty = nullptr;
  rc = put(root, u"text", "hello\n");
  // Two saves, so that the document holds free space as used ones do.
  if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  if (rc == S_OK) rc = put(root, u"binary", binary);
  if (rc == S_OK) rc = root->CreateStorage(u"dir", kMode, 0, 0, &dir);
  if (rc == S_OK) rc = put(dir, u"inner", "inner bytes");
  if (rc == S_OK) rc = dir->CreateStorage(u"sub", kMode, 0, 0, &sub);
  if (rc == S_OK) rc = put(sub, u"deep", "deep bytes");
  // Commits go from the inside out: sub, then dir, and the last commit of the root after
  // everything beneath it.
  if (rc == S_OK) rc = sub->Commit(STGC_DEFAULT);
  if (rc == S_OK) rc = dir->Commit(STGC_DEFAULT);
  if (rc == S_OK) rc = root->CreateStorage(u"empty", kMode, 0, 0, &empty);
  if (rc == S_OK) rc = empty->Commit(STGC_DEFAULT);
  // The order matters: sub is released before dir, which holds it, and all three before the root.
  for (KELIStorage* s : {empty, sub, dir}) {
    if (s != nullptr) s->Release();
  }
  if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  root->Release();
  ASSERT_EQ(rc, S_OK);
  // Tree opens the file anew, so this has to follow the root's release. It also catches MakeSample
  // and SampleTree drifting apart: whoever changes one must change the other.
  ASSERT_EQ(Tree(doc), SampleTree());
}

namespace {

bool DumpDocument(const std::string& file, bool stats, std::string* out, DocTree* tree) {
  // Through a byte array, as kelcf does, so that file names beyond ASCII open.
  const std::u16string path = Widen(file);
  char* narrow = new char[file.size() + 1];
  std::copy(file.begin(), file.end(), narrow);
  narrow[file.size()] = '\0';
  constexpr uint32_t kMode = STGM_READ | STGM_SHARE_DENY_WRITE;
  HRESULT rc = S_OK;
  KELNmdFileLockBytes* bytes = new KELNmdFileLockBytes(path.c_str(), narrow, kMode, 0, rc);
  if (rc != S_OK) delete[] narrow;  // adopted only on success
  KELIStorage* root = nullptr;
  if (rc == S_OK) rc = KELNmdOpenOnILockBytes(bytes, nullptr, kMode, nullptr, 0, &root);
  bytes->Release();
  if (rc != S_OK) return false;
  *out = "/";
  // The walk lists what lies below the root but not the root itself, so its class id is fetched
  // here.
  if (stats) {
    STATSTG stat;
    KELNmdClearStatStg(&stat);
    // Without the name in the answer there is no string to free afterwards.
    if (root->Stat(&stat, STATFLAG_NONAME) == S_OK) *out += " id" + ClassBytes(stat.clsid);
  }
  *out += "\n";
  const bool ok = DumpStorage(root, "/", stats, out, tree);
  root->Release();
  return ok;
}

}  // namespace

std::string KelcfTest::Dump(const std::string& doc) const {
  std::string out;
  // Even a document with no elements yields the root's line, so an empty string does mean failure.
  return DumpDocument(_work.File(doc), true, &out, nullptr) ? out : std::string();
}

DocTree KelcfTest::Tree(const std::string& doc) const {
  std::string out;
  DocTree tree;
  // The text is built but dropped; the map filled on the way is the result. A document with no
  // elements gives an empty map as well.
  return DumpDocument(_work.File(doc), false, &out, &tree) ? tree : DocTree();
}

namespace {

// The root of `file` opened for writing through a byte array; null on failure.
KELIStorage* OpenForWriting(const std::string& file) {
  // The caller owns the root that is returned: it must commit its changes and then release it.
  constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  char* narrow = new char[file.size() + 1];
  std::copy(file.begin(), file.end(), narrow);
  narrow[file.size()] = '\0';
  HRESULT rc = S_OK;
  KELNmdFileLockBytes* bytes = new KELNmdFileLockBytes(Widen(file).c_str(), narrow, kMode, 0, rc);
  if (rc != S_OK) delete[] narrow;
  KELIStorage* root = nullptr;
  if (rc == S_OK) rc = KELNmdOpenOnILockBytes(bytes, nullptr, kMode, nullptr, 0, &root);
  bytes->Release();
  return rc == S_OK ? root : nullptr;
}

}  // namespace

void KelcfTest::AddStream(const std::string& doc, const std::u16string& name,
                          const std::string& data) const {
  KELIStorage* root = OpenForWriting(_work.File(doc));
  ASSERT_NE(root, nullptr);
  KELIFStream* stream = nullptr;
  HRESULT rc =
      root->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
  uint32_t written = 0;
  if (rc == S_OK) rc = stream->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (stream != nullptr) stream->Release();
  if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  // Released before the check on `rc`, because a failed ASSERT returns at once and would leave the
  // document open.
  root->Release();
  ASSERT_EQ(rc, S_OK);
}

void KelcfTest::SetClassOfChild(const std::string& doc, const std::u16string& name,
                                const CLSID& id) const {
  KELIStorage* root = OpenForWriting(_work.File(doc));
  ASSERT_NE(root, nullptr);
  KELIStorage* child = nullptr;
  HRESULT rc = S_OK;
  // With an empty name there is no child to open or commit, and the id goes on the root that is
  // open already.
  if (name.empty()) {
    rc = root->SetClass(id);
  } else {
    rc = root->OpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                           &child);
    if (rc == S_OK) rc = child->SetClass(id);
    // The child's commit comes before the root's, which then takes in the new id.
    if (rc == S_OK) rc = child->Commit(STGC_DEFAULT);
    if (child != nullptr) child->Release();
  }
  if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  root->Release();
  ASSERT_EQ(rc, S_OK);
}

DocTree KelcfTest::SampleTree() {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  return {{"/text", "hello\n"}, {"/binary", binary},
          {"/dir/", ""},        {"/dir/inner", "inner bytes"},
          {"/dir/sub/", ""},    {"/dir/sub/deep", "deep bytes"},
          {"/empty/", ""}};
}

void KelcfTest::WriteTree(const std::string& base, const HostTree& tree) const {
  const fs::path top = fs::path(_work.Path()) / fs::u8path(base);
  std::error_code error;
  // Made even when `tree` is empty, so that `base` exists afterwards. The error code overload
  // reports a failure to the test instead of throwing.
  fs::create_directories(top, error);
  ASSERT_FALSE(error) << error.message();
  for (const auto& item : tree) {
    const fs::path path = top / fs::u8path(item.first);
    if (!item.first.empty() && item.first.back() == '/') {
      fs::create_directories(path, error);
      ASSERT_FALSE(error) << error.message();
      continue;
    }
    // A tree may name a file without its folders: {"a/b.txt"} alone works, as "a" is made here. A
    // folder that exists already is no error.
    fs::create_directories(path.parent_path(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(WriteWholeFile(path.string(), item.second)) << item.first;
  }
}

HostTree KelcfTest::ReadTree(const std::string& base) const {
  HostTree tree;
  const fs::path top = fs::path(_work.Path()) / fs::u8path(base);
  std::error_code error;
  // A `base` that does not exist sets `error` and gives an empty tree; an error on the way ends
  // the walk with what was gathered so far.
  for (fs::recursive_directory_iterator it(top, error), end; !error && it != end;
       it.increment(error)) {
    // Names are taken relative to `base`, so that src/sub/leaf read from "src" is "sub/leaf", as
    // WriteTree was given it. Folders get entries of their own: writing just "a/b.txt" reads back
    // as "a/" and "a/b.txt".
    const std::string relative = fs::relative(it->path(), top).u8string();
    if (it->is_directory()) {
      tree[relative + "/"] = "";
    } else {
      std::string content;
      ReadWholeFile(it->path().string(), &content);
      tree[relative] = content;
    }
  }
  return tree;
}

}  // namespace test
}  // namespace kel
