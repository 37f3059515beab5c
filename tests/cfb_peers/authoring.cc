/*
 * Changes a compound file through the library's storage interfaces and records beside it what an
 * independent reader should then find. Two maps carry the record: _model holds a line of words per
 * element under its escaped listing path, _bytes the content of streams under their plain path. A
 * change opens its way down from _root, calls the library, and touches the maps only after
 * success. Create or Open must come first, and after Close only Reopen, Open or Create gives a
 * root to work on again. The free functions at the end compare listings and run the gsf tool.
 */
#include "tests/cfb_peers/authoring.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/cfb_peers/peer_documents.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kWriteMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
const char kNullClass[] = "00000000-0000-0000-0000-000000000000";

std::string Code(HRESULT rc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(rc));
  return text;
}

std::string Failed(const std::string& what, const std::string& path, HRESULT rc) {
  return what + " " + path + ": " + Code(rc);
}

// An empty text gives no parts, and a separator at the very end adds no empty one: "a\nb\n" gives
// "a" and "b".
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The root needs its own case, because Split gives no names for "" and the result would be empty
// instead of "/".
std::string ListingPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string out;
  for (const std::string& name : Split(path, '/')) out += "/" + ListingName(name);
  return out;
}

// A top-level name gives "", the root, and so does "" itself; SetTimes relies on the latter.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::u16string LeafOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return Widen(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The slash is part of the comparison, so that "/a/b" counts as below "/a" but its neighbour "/ab"
// does not.
bool Below(const std::string& key, const std::string& top) {
  return key == top || key.compare(0, top.size() + 1, top + "/") == 0;
}

// A FILETIME holds its 64-bit count in two halves: 0x100000002 becomes high 1 and low 2.
FILETIME Time(uint64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<uint32_t>(ticks);
  time.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return time;
}

}  // namespace

std::string Author::Create(const std::string& file, uint32_t sectorSize) {
  _file = file;
  HRESULT rc = KELNmdCreateCompoundFile(Widen(file).c_str(), kWriteMode | STGM_CREATE, sectorSize,
                                        _root.out());
  if (rc != S_OK) return Failed("KELNmdCreateCompoundFile", file, rc);
  _model.clear();
  // The words of a storage's line are kind, class id, state bits, creation and modification time.
  // For a new root the creation time must read as 0, while any modification time will do.
  _model["/"] = std::string("storage ") + kNullClass + " 0 0 *";
  return std::string();
}

// The listing carries hashes, not contents, so _bytes gains nothing here: Write and Resize refuse
// a stream of the opened file until Replace has given it known bytes.
std::string Author::Open(const std::string& file, const Listing& found) {
  _file = file;
  _model = found;
  return Reopen();
}

// The root is let go even when the commit fails. The maps stay, so the model can still be
// compared, or carried on after Reopen.
std::string Author::Close() {
  HRESULT rc = _root.get() != nullptr ? _root->Commit(STGC_DEFAULT) : S_OK;
  _root.Reset();
  return rc == S_OK ? std::string() : Failed("Commit", _file, rc);
}

std::string Author::Reopen() {
  HRESULT rc =
      KELNmdOpenStorage(Widen(_file).c_str(), nullptr, kWriteMode, nullptr, 0, _root.out());
  return rc == S_OK ? std::string() : Failed("KELNmdOpenStorage", _file, rc);
}

// The pointer leads into _bytes. Destroying the stream ends its life, and so does any Rename or
// Move, since MovePrefix rebuilds the whole map.
const std::string* Author::Bytes(const std::string& path) const {
  auto it = _bytes.find(path);
  return it == _bytes.end() ? nullptr : &it->second;
}

HRESULT Author::OpenStorage(const std::string& path, Ref<KELIStorage>* out) {
  // *out gets a reference of its own to the root, as _root keeps the one it has.
  _root->AddRef();
  *out->out() = _root.get();
  if (path.empty()) return S_OK;
  for (const std::string& name : Split(path, '/')) {
    // The child lands in a local first, so *out holds the parent throughout the call, and still
    // does if the call fails.
    KELIStorage* next = nullptr;
    HRESULT rc = (*out)->OpenStorage(Widen(name).c_str(), nullptr, kWriteMode, nullptr, 0, &next);
    if (rc != S_OK) return rc;
    *out->out() = next;  // a child outlives its parent's opening
  }
  return S_OK;
}

// The parent's reference ends on return, so callers rely on the stream working without it. They
// hold the stream in a local Ref, which lets it go before the next change opens anything in
// exclusive mode.
HRESULT Author::OpenStream(const std::string& path, Ref<KELIFStream>* out) {
  Ref<KELIStorage> parent;
  HRESULT rc = OpenStorage(ParentOf(path), &parent);
  if (rc != S_OK) return rc;
  return parent->OpenStream(LeafOf(path).c_str(), nullptr, kWriteMode, 0, out->out());
}

// Seeks once and then relies on each Write moving the stream's position on: 6000 bytes in pieces
// of 4000 go out as 4000 and 2000. Empty bytes mean a seek and no write. `piece` must not be 0, or
// the loop would not advance.
std::string Author::WriteAt(KELIFStream* stream, uint64_t offset, const std::string& bytes,
                            uint32_t piece) {
  LARGE_INTEGER move{};
  move.QuadPart = static_cast<int64_t>(offset);
  HRESULT rc = stream->Seek(move, STREAM_SEEK_SET, nullptr);
  if (rc != S_OK) return "Seek: " + Code(rc);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(piece, bytes.size() - at));
    uint32_t written = 0;
    rc = stream->Write(bytes.data() + at, count, &written);
    // A short count is a failure even under S_OK; the message then shows 0x00000000.
    if (rc != S_OK || written != count) return "Write: " + Code(rc);
  }
  return std::string();
}

// Words count from 0, the kind. A word past the end of the line is ignored, not appended.
void Author::SetWord(const std::string& path, size_t word, const std::string& value) {
  std::vector<std::string> words = Split(_model[ListingPath(path)], ' ');
  if (word < words.size()) words[word] = value;
  _model[ListingPath(path)] = Join(words);
}

// A new stream has no times; a changed one keeps those it had.
void Author::StreamLine(const std::string& path) {
  // Callers must store the new content first, since both size and hash are taken from it here.
  const std::string& bytes = _bytes[path];
  std::vector<std::string> words = Split(_model[ListingPath(path)], ' ');
  // Five words mean the stream already had a line, whose last two are its times. For a new stream
  // the lookup makes an empty line, which splits into no words.
  const std::string times = words.size() == 5 ? words[3] + " " + words[4] : "0 0";
  _model[ListingPath(path)] =
      "stream " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes) + " " + times;
}

// Renames an element and everything below it in both maps. Keys of a map can't be changed in
// place, so each map is built anew and swapped in. Moving "a/b" to "c/b" turns the model key
// "/a/b/x" into "/c/b/x"; _bytes has plain keys, so its prefix is measured on `from`, not on the
// escaped `top`.
void Author::MovePrefix(const std::string& from, const std::string& to) {
  Listing model;
  const std::string top = ListingPath(from);
  for (const auto& [key, line] : _model) {
    model[Below(key, top) ? ListingPath(to) + key.substr(top.size()) : key] = line;
  }
  _model.swap(model);
  std::map<std::string, std::string> bytes;
  for (auto& [key, content] : _bytes) {
    // Swapping hands the content over without copying it.
    bytes[Below(key, from) ? to + key.substr(from.size()) : key].swap(content);
  }
  _bytes.swap(bytes);
}

std::string Author::Storage(const std::string& path) {
  Ref<KELIStorage> parent, child;
  HRESULT rc = OpenStorage(ParentOf(path), &parent);
  if (rc == S_OK) rc = parent->CreateStorage(LeafOf(path).c_str(), kWriteMode, 0, 0, child.out());
  if (rc != S_OK) return Failed("CreateStorage", path, rc);
  // Unlike the root, a new storage may have any creation time.
  _model[ListingPath(path)] = std::string("storage ") + kNullClass + " 0 * *";
  return std::string();
}

std::string Author::Stream(const std::string& path, uint64_t size, uint32_t piece) {
  Ref<KELIStorage> parent;
  Ref<KELIFStream> stream;
  HRESULT rc = OpenStorage(ParentOf(path), &parent);
  if (rc == S_OK) rc = parent->CreateStream(LeafOf(path).c_str(), kWriteMode, 0, 0, stream.out());
  if (rc != S_OK) return Failed("CreateStream", path, rc);
  // The counter makes the seed differ on every call, so a later Write or Replace of the same path
  // does not ask for the same pattern again.
  std::string bytes = SourceBytes(path + "#" + std::to_string(++_generation), size);
  std::string fault = WriteAt(stream.get(), 0, bytes, piece);
  if (!fault.empty()) return path + ": " + fault;
  _bytes[path] = std::move(bytes);
  StreamLine(path);
  return std::string();
}

std::string Author::Write(const std::string& path, uint64_t offset, uint64_t size) {
  // The whole content must be known, because the model line needs a hash over all of it and not
  // just over the written part.
  auto known = _bytes.find(path);
  if (known == _bytes.end()) return path + ": content not known to the test";
  Ref<KELIFStream> stream;
  HRESULT rc = OpenStream(path, &stream);
  if (rc != S_OK) return Failed("OpenStream", path, rc);
  std::string bytes = SourceBytes(path + "#" + std::to_string(++_generation), size);
  std::string fault = WriteAt(stream.get(), offset, bytes, 777);
  if (!fault.empty()) return path + ": " + fault;
  std::string& content = known->second;
  // A write past the end must leave zeros in the gap: with 100 bytes held, 10 written at offset
  // 150 give 160, of which 100 to 149 are zeros.
  if (content.size() < offset + size) content.resize(offset + size, '\0');
  content.replace(offset, size, bytes);
  StreamLine(path);
  return std::string();
}

// Needs no earlier knowledge of the stream, as nothing of the old content remains. Cutting it to 0
// first matters when the new content is shorter, where the old tail would otherwise survive.
std::string Author::Replace(const std::string& path, uint64_t size) {
  Ref<KELIFStream> stream;
  HRESULT rc = OpenStream(path, &stream);
  ULARGE_INTEGER empty{};
  if (rc == S_OK) rc = stream->SetSize(empty);
  if (rc != S_OK) return Failed("OpenStream and SetSize(0)", path, rc);
  std::string bytes = SourceBytes(path + "#" + std::to_string(++_generation), size);
  std::string fault = WriteAt(stream.get(), 0, bytes, 4000);
  if (!fault.empty()) return path + ": " + fault;
  _bytes[path] = std::move(bytes);
  StreamLine(path);
  return std::string();
}

std::string Author::Resize(const std::string& path, uint64_t size) {
  auto known = _bytes.find(path);
  if (known == _bytes.end()) return path + ": content not known to the test";
  Ref<KELIFStream> stream;
  HRESULT rc = OpenStream(path, &stream);
  ULARGE_INTEGER to{};
  to.QuadPart = size;
  if (rc == S_OK) rc = stream->SetSize(to);
  if (rc != S_OK) return Failed("SetSize", path, rc);
  // The model expects bytes gained by growing to read as zeros.
  known->second.resize(size, '\0');
  StreamLine(path);
  return std::string();
}

std::string Author::Destroy(const std::string& path) {
  Ref<KELIStorage> parent;
  HRESULT rc = OpenStorage(ParentOf(path), &parent);
  if (rc == S_OK) rc = parent->DestroyElement(LeafOf(path).c_str());
  if (rc != S_OK) return Failed("DestroyElement", path, rc);
  // Destroying a storage takes its contents along, so both maps lose the whole subtree, each by
  // its own form of the path.
  const std::string top = ListingPath(path);
  for (auto it = _model.begin(); it != _model.end();) {
    it = Below(it->first, top) ? _model.erase(it) : std::next(it);
  }
  for (auto it = _bytes.begin(); it != _bytes.end();) {
    it = Below(it->first, path) ? _bytes.erase(it) : std::next(it);
  }
  return std::string();
}

std::string Author::Rename(const std::string& path, const std::string& newName) {
  Ref<KELIStorage> parent;
  HRESULT rc = OpenStorage(ParentOf(path), &parent);
  if (rc == S_OK) rc = parent->RenameElement(LeafOf(path).c_str(), Widen(newName).c_str());
  if (rc != S_OK) return Failed("RenameElement", path, rc);
  const std::string parentPath = ParentOf(path);
  // `newName` is a bare name: renaming "a/b" to "c" gives "a/c", and a top-level "b" becomes "c"
  // without a slash.
  MovePrefix(path, parentPath.empty() ? newName : parentPath + "/" + newName);
  return std::string();
}

// Holds both storages open at once; for a top-level element or an empty `parent` that is a further
// reference to the root. The model moves only after the library has accepted the move.
std::string Author::Move(const std::string& path, const std::string& parent) {
  Ref<KELIStorage> from, to;
  HRESULT rc = OpenStorage(ParentOf(path), &from);
  if (rc == S_OK) rc = OpenStorage(parent, &to);
  const std::u16string name = LeafOf(path);
  if (rc == S_OK) rc = from->MoveElementTo(name.c_str(), to.get(), name.c_str(), STGMOVE_MOVE);
  if (rc != S_OK) return Failed("MoveElementTo", path, rc);
  const std::string leaf =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  MovePrefix(path, parent.empty() ? leaf : parent + "/" + leaf);
  return std::string();
}

std::string Author::SetClass(const std::string& path, const CLSID& clsid) {
  Ref<KELIStorage> storage;
  HRESULT rc = OpenStorage(path, &storage);
  if (rc == S_OK) rc = storage->SetClass(clsid);
  if (rc != S_OK) return Failed("SetClass", path, rc);
  SetWord(path, 1, ClassIdText(clsid));
  return std::string();
}

std::string Author::SetBits(const std::string& path, uint32_t bits, uint32_t mask) {
  Ref<KELIStorage> storage;
  HRESULT rc = OpenStorage(path, &storage);
  if (rc == S_OK) rc = storage->SetStateBits(bits, mask);
  if (rc != S_OK) return Failed("SetStateBits", path, rc);
  // The model must already have a storage line for this path, with the bits in decimal; stoul
  // throws on anything but a number.
  const uint32_t old = static_cast<uint32_t>(std::stoul(Split(_model[ListingPath(path)], ' ')[2]));
  // Only bits under the mask change: old 0xF0 with bits 0x3C and mask 0x0F gives 0xF0 | 0x0C,
  // which is 0xFC, stored as "252".
  SetWord(path, 2, std::to_string((old & ~mask) | (bits & mask)));
  return std::string();
}

std::string Author::SetTimes(const std::string& path, uint64_t creation, uint64_t modification) {
  Ref<KELIStorage> parent;
  HRESULT rc = OpenStorage(ParentOf(path), &parent);
  const FILETIME made = Time(creation), changed = Time(modification);
  if (rc == S_OK) {
    // Times are set through the parent by name. The root has no parent: ParentOf gives the root
    // again, and a null name means the storage itself. The null access time leaves that one alone.
    rc = parent->SetElementTimes(path.empty() ? nullptr : LeafOf(path).c_str(), &made, nullptr,
                                 &changed);
  }
  if (rc != S_OK) return Failed("SetElementTimes", path, rc);
  // Exact numbers take the place of any "*", so from here on the reader must find these very
  // times. Words 3 and 4 are the times in stream lines too.
  SetWord(path, 3, std::to_string(creation));
  SetWord(path, 4, std::to_string(modification));
  return std::string();
}

// The model is left as it is, so a later comparison shows whether the revert lost anything.
std::string Author::Revert(const std::string& path) {
  Ref<KELIStorage> storage;
  HRESULT rc = OpenStorage(path, &storage);
  if (rc == S_OK) rc = storage->Revert();
  return rc == S_OK ? std::string() : Failed("Revert", path, rc);
}

std::string ModelDifference(const Listing& model, const Listing& found) {
  std::string text;
  for (const auto& [path, line] : model) {
    auto it = found.find(path);
    if (it == found.end()) {
      text += "  missing " + path + ": " + line + "\n";
      continue;
    }
    std::vector<std::string> want = Split(line, ' '), got = Split(it->second, ' ');
    bool same = want.size() == got.size();
    // Only a "*" on the model's side matches freely; one in `found` is an ordinary word. Lines
    // with different numbers of words differ whatever they hold.
    for (size_t i = 0; same && i < want.size(); ++i) same = want[i] == "*" || want[i] == got[i];
    if (!same) text += "  " + path + ": want " + line + "\n    found " + it->second + "\n";
  }
  for (const auto& [path, line] : found) {
    if (model.count(path) == 0) text += "  extra " + path + ": " + line + "\n";
  }
  return text;
}

// Starts after the leading slash, so "/" gives "" and "/a%20b" gives "a b". Each %XX yields one
// byte, and a UTF-8 character may take several. A "%" without two characters after it is kept as
// it stands.
std::string PathOfListing(const std::string& listingPath) {
  std::string out;
  for (size_t i = 1; i < listingPath.size(); ++i) {
    if (listingPath[i] == '%' && i + 2 < listingPath.size()) {
      out.push_back(static_cast<char>(std::stoi(listingPath.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(listingPath[i]);
    }
  }
  return out;
}

std::string GsfList(const std::string& document, const std::string& scratch,
                    std::map<std::string, GsfEntry>* out) {
  const std::string lines = scratch + "/gsf_list_lines";
  ProgramResult result = RunPeer(FindOnPath("gsf"), {"list", document}, scratch, lines);
  if (result.status != 0)
    return "gsf list exited " + std::to_string(result.status) + ": " + result.err;
  std::string text;
  if (!ReadWholeFile(lines, &text)) return "no output from gsf list";
  // "d|f", a date and time where the element has one, the size, the path.
  static const std::regex kLine(R"(([df]) +(?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +)?(\d+) (.*))");
  out->clear();
  std::vector<std::string> all = Split(text, '\n');
  // Starts at 1: the first line of the output is skipped without being parsed.
  for (size_t i = 1; i < all.size(); ++i) {
    std::smatch match;
    // "f 1234 a/b c" gives kind f, size 1234 and path "a/b c", since the path runs to the end of
    // the line, blanks included. A line of another form ends the whole call, so no element is
    // passed over silently.
    if (!std::regex_match(all[i], match, kLine)) return "bad gsf list line: " + all[i];
    if (match[3] == "*root*") continue;
    GsfEntry entry{match[1].str()[0], std::stoull(match[2].str())};
    // emplace refuses a path already present, which makes a repeated element an error rather than
    // an overwritten entry.
    if (!out->emplace(match[3].str(), entry).second) return "listed twice: " + all[i];
  }
  return std::string();
}

// The output goes through a file in `scratch`, which the next call uses again; *bytes is filled
// only when gsf exits with 0.
std::string GsfCat(const std::string& document, const std::string& path, const std::string& scratch,
                   std::string* bytes) {
  const std::string file = scratch + "/gsf_cat_bytes";
  ProgramResult result = RunPeer(FindOnPath("gsf"), {"cat", document, path}, scratch, file);
  if (result.status != 0)
    return "gsf cat exited " + std::to_string(result.status) + ": " + result.err;
  return ReadWholeFile(file, bytes) ? std::string() : "no output from gsf cat";
}

}  // namespace test
}  // namespace kel
