/*
 * Does the shared work beneath the kelcf commands: converting names and paths, opening and
 * creating documents, moving stream data, and printing errors and progress. A document path goes
 * through DocumentPath into OpenDocumentBytes, whose byte array then backs the root storage;
 * StorageChain walks down from that root and commits back up to it. The functions that open or
 * create documents print their own failures, so callers must not print them again, while listing,
 * finding and the piecewise stream copies only return a code. The wait time is shared by the whole
 * process and has to be set before the opens it should affect.
 */
#include "tools/kelcf/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "tools/kelcf/host_files.h"
#include "tools/kelcf/names.h"
#include "tools/kelcf/terminal.h"

namespace kelcf {

// --- Text ---------------------------------------------------------------------

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  // Decodes one character per turn. The lead byte gives the number of continuation bytes (`extra`)
  // and the smallest value that length may encode (`min`). For E2 82 AC, extra is 2 and cp grows
  // 0x2, 0x82, 0x20AC. Bad input leaves *out empty, while an empty input succeeds with an empty
  // result, so callers that need text must check for that.
  out->clear();
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
      min = 0x10000;
    } else {
      // A continuation byte (80 to BF) or F8 and above cannot start a character.
      out->clear();
      return false;
    }
    // The character needs extra + 1 bytes. As i < n the subtraction cannot wrap, and this check
    // keeps in[i + k] below inside the string.
    if (n - i <= extra) {
      out->clear();
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) {
        out->clear();
        return false;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates, values past U+10FFFF and NUL are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) {
      out->clear();
      return false;
    }
    // Values above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give D83D and lower ten bits DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// A null pointer counts as an empty name, since std::u16string cannot be built from null.
std::u16string FromUnits(const KELCHAR* units) {
  return units == nullptr ? std::u16string() : std::u16string(units);
}

// --- Element paths ----------------------------------------------------------

bool SplitElementPath(const std::string& path, std::vector<std::u16string>* parts) {
  // One leading "/" is optional, so "/a/b", "a/b" and "a/b/" give the same two parts, and "" and
  // "/" give none, which means the root. An empty piece in the middle ("a//b") is refused, as are
  // "." and "..". On false *parts may hold the pieces read before the bad one.
  parts->clear();
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  if (start >= path.size()) return true;
  while (true) {
    size_t slash = path.find('/', start);
    std::string piece = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // A trailing "/" names the storage itself.
    if (piece.empty() && slash == std::string::npos && !parts->empty()) return true;
    if (piece.empty() || piece == "." || piece == "..") return false;
    std::u16string wide;
    if (!UnescapeName(piece, false, &wide)) return false;
    parts->push_back(wide);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Only the last component counts. A path that ends in "/" has none and is refused, like "." and
// "..".
bool NameOfHostFile(const std::string& file, std::u16string* name) {
  name->clear();
  const std::string last = std::filesystem::path(file).filename().string();
  if (last.empty() || last == "." || last == "..") return false;
  // Named as import names it: escapes undone, bytes that are not UTF-8 kept.
  return UnescapeName(last, true, name);
}

// Escapes each part, so that a "/" in the result is meant as a separator; the empty list gives
// "/", the root.
std::string JoinElementPath(const std::vector<std::u16string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::u16string& p : parts) out += "/" + EscapeName(p);
  return out;
}

// --- Errors -----------------------------------------------------------------

namespace {

// One row of the table behind CodeName and CodeMeaning.
struct CodeText {
  HRESULT code;
  const char* name;
  const char* meaning;
};

const CodeText kCodes[] = {
    {S_OK, "S_OK", "success"},
    {S_FALSE, "S_FALSE", "negative answer"},
    {E_NOINTERFACE, "E_NOINTERFACE", "interface not offered"},
    {E_FAIL, "E_FAIL", "general failure"},
    {E_INVALIDARG, "E_INVALIDARG", "invalid argument"},
    {TYPE_E_CANTCREATETMPFILE, "TYPE_E_CANTCREATETMPFILE", "cannot create a temporary file"},
    {STG_E_INVALIDFUNCTION, "STG_E_INVALIDFUNCTION", "operation not possible here"},
    {STG_E_FILENOTFOUND, "STG_E_FILENOTFOUND", "no such file or element"},
    {STG_E_PATHNOTFOUND, "STG_E_PATHNOTFOUND", "no such folder"},
    {STG_E_TOOMANYOPENFILES, "STG_E_TOOMANYOPENFILES",
     "too many open files, or storages nested more than 256 deep"},
    {STG_E_ACCESSDENIED, "STG_E_ACCESSDENIED", "access denied"},
    {STG_E_INVALIDHANDLE, "STG_E_INVALIDHANDLE", "the element is no longer open"},
    {STG_E_INSUFFICIENTMEMORY, "STG_E_INSUFFICIENTMEMORY", "out of memory"},
    {STG_E_INVALIDPOINTER, "STG_E_INVALIDPOINTER", "invalid pointer"},
    {STG_E_SEEKERROR, "STG_E_SEEKERROR", "cannot seek"},
    {STG_E_WRITEFAULT, "STG_E_WRITEFAULT", "write failed"},
    {STG_E_READFAULT, "STG_E_READFAULT", "read failed or file too short"},
    {STG_E_LOCKVIOLATION, "STG_E_LOCKVIOLATION", "the document is in use"},
    {STG_E_FILEALREADYEXISTS, "STG_E_FILEALREADYEXISTS", "the name already exists"},
    {STG_E_INVALIDPARAMETER, "STG_E_INVALIDPARAMETER", "invalid parameter"},
    {STG_E_MEDIUMFULL, "STG_E_MEDIUMFULL", "no room left (disk or 4 GiB limit)"},
    {STG_E_INVALIDHEADER, "STG_E_INVALIDHEADER", "not a document of this format"},
    {STG_E_INVALIDNAME, "STG_E_INVALIDNAME", "invalid name"},
    {STG_E_UNKNOWN, "STG_E_UNKNOWN", "unknown error"},
    {STG_E_UNIMPLEMENTEDFUNCTION, "STG_E_UNIMPLEMENTEDFUNCTION", "not offered"},
    {STG_E_INVALIDFLAG, "STG_E_INVALIDFLAG", "invalid mode"},
    {STG_E_REVERTED, "STG_E_REVERTED", "the element was removed or reverted"},
    {STG_E_DOCFILECORRUPT, "STG_E_DOCFILECORRUPT", "the document is damaged"},
    {STG_E_DOCFILETOOLARGE, "STG_E_DOCFILETOOLARGE", "the document is larger than 4 GiB"},
};

// Returns null for a code that is not in the table; both callers turn that into a fixed text, so
// messages never print a null string.
const CodeText* Lookup(HRESULT rc) {
  for (const CodeText& c : kCodes) {
    if (c.code == rc) return &c;
  }
  return nullptr;
}

}  // namespace

const char* CodeName(HRESULT rc) {
  const CodeText* c = Lookup(rc);
  return c != nullptr ? c->name : "UNKNOWN";
}

const char* CodeMeaning(HRESULT rc) {
  const CodeText* c = Lookup(rc);
  return c != nullptr ? c->meaning : "unknown result";
}

// Prints one line with the code's name, number and meaning; `detail` replaces the general meaning
// when the caller knows more. It returns the exit status, so a command can end with "return
// Fail(...)".
int Fail(const std::string& action, const std::string& subject, HRESULT rc, const char* detail) {
  std::fprintf(stderr, "kelcf: cannot %s '%s': %s (0x%08X): %s\n", action.c_str(), subject.c_str(),
               CodeName(rc), static_cast<unsigned>(rc),
               detail != nullptr ? detail : CodeMeaning(rc));
  return kExitFailure;
}

// Adds the command's usage line when it has one, and otherwise points to the general help. Returns
// the exit status for wrong usage.
int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "kelcf: %s\n", message.c_str());
  const char* usage = UsageOf(command);
  if (usage != nullptr && usage[0] != '\0') {
    std::fprintf(stderr, "usage: %s\nTry 'kelcf %s --help'.\n", usage, command.c_str());
  } else {
    std::fprintf(stderr, "Try 'kelcf --help'.\n");
  }
  return kExitUsage;
}

int Interrupted(const std::string& command, const std::string& doc) {
  std::fprintf(stderr, "kelcf: %s: interrupted; '%s' is as it was\n", command.c_str(), doc.c_str());
  return kExitFailure;
}

// Names an element in messages as document and path, such as "file:/a/b", or "file:/" for the
// root.
std::string Subject(const std::string& doc, const std::vector<std::u16string>& parts) {
  return doc + ":" + JoinElementPath(parts);
}

// --- Documents and elements -------------------------------------------------

bool DocumentPath(const std::string& path, std::u16string* wide) {
  // The extra empty check is needed because Utf8ToUtf16 accepts an empty string. The failure is
  // reported here, so callers only return.
  if (!Utf8ToUtf16(path, wide) || wide->empty()) {
    Fail("open", path, STG_E_INVALIDNAME,
         path.empty() ? "the path is empty" : "the path is not valid UTF-8");
    return false;
  }
  return true;
}

namespace {

// Seconds to wait for a document in use; 0 means a single attempt.
unsigned g_waitSeconds = 0;

// The error_code form does not throw; a path that cannot be examined counts as no folder.
bool IsFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool IsLockCode(HRESULT rc) { return rc == STG_E_ACCESSDENIED || rc == STG_E_LOCKVIOLATION; }

}  // namespace

void SetWaitSeconds(unsigned seconds) { g_waitSeconds = seconds; }
unsigned WaitSeconds() { return g_waitSeconds; }

// Runs `attempt` until it gives something other than a lock, the deadline passes or an interrupt
// is pending, and returns its last result. With a wait of 0 the deadline has passed after the
// first try. *inUse stays true when the wait ran out, which lets the caller explain the failure
// with InUseDetail. Since `attempt` may run many times, it must leave nothing open when it fails.
HRESULT RetryWhileInUse(const std::string& path, uint32_t mode,
                        const std::function<HRESULT()>& attempt, bool* inUse) {
  *inUse = false;
  const bool write = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds());
  bool told = false;
  while (true) {
    const HRESULT rc = attempt();
    // The library answers a lock and a refusal by permissions alike; the
    // file's permissions tell them apart.
    *inUse = IsLockCode(rc) && HostAccessAllowed(path, write) && !IsFolder(path);
    if (!*inUse || std::chrono::steady_clock::now() >= deadline) return rc;
    // An interrupt held back meanwhile ends the wait: the command then stops.
    if (DeferInterrupts::Pending()) return rc;
    // Said once, and only when there really is a wait, not on each turn 100 ms apart.
    if (!told) {
      std::fprintf(stderr, "kelcf: '%s' is in use by another process; waiting up to %u s\n",
                   path.c_str(), WaitSeconds());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string InUseDetail() {
  if (WaitSeconds() == 0) return "in use by another process (--wait SECONDS waits for it)";
  return "in use by another process; waited " + std::to_string(WaitSeconds()) + " s";
}

// Opens or creates the file as a byte array and reports any failure itself. Only opening waits for
// a lock; creating is tried once.
HRESULT OpenDocumentBytes(const std::string& path, uint32_t mode, bool create,
                          Ref<KELILockBytes>* bytes) {
  const char* action = create ? "create" : "open";
  std::u16string wide;
  if (!DocumentPath(path, &wide)) return STG_E_INVALIDNAME;
  auto attempt = [&]() -> HRESULT {
    // The byte array adopts a narrow copy of the path, made with new[].
    std::unique_ptr<char[]> narrow(new (std::nothrow) char[path.size() + 1]);
    if (!narrow) return STG_E_INSUFFICIENTMEMORY;
    std::copy(path.begin(), path.end(), narrow.get());
    narrow[path.size()] = '\0';
    HRESULT rc = S_OK;
    // The byte array needs only the access and sharing; the transaction is
    // the storage's.
    KELNmdFileLockBytes* file = new (std::nothrow) KELNmdFileLockBytes(
        wide.c_str(), narrow.get(), mode & ~STGM_TRANSACTED, create ? 1 : 0, rc);
    if (file == nullptr) return STG_E_INSUFFICIENTMEMORY;
    // On success the byte array owns the narrow path, so the unique_ptr has to let go of it or it
    // would be freed twice. On failure the unique_ptr keeps it and frees it after the Release.
    // This is also why each attempt makes a new copy.
    if (rc == S_OK) {
      narrow.release();
      *bytes->out() = file;
      return S_OK;
    }
    file->Release();
    return rc;
  };
  bool inUse = false;
  const HRESULT rc = create ? attempt() : RetryWhileInUse(path, mode, attempt, &inUse);
  if (rc == S_OK) return S_OK;
  // A lock is named first, then a folder; otherwise the code's general meaning is printed.
  const std::string detail = inUse ? InUseDetail()
                             : IsFolder(path) ? "it is a folder, not a document"
                                              : std::string();
  Fail(action, path, rc, detail.empty() ? nullptr : detail.c_str());
  if (!create) NoteLeftovers(path);
  return rc;
}

// Estimates how many more bytes can be written before the file reaches kFileDocumentLimit,
// counting free and tail bytes as reusable. For a size of 1,000,000 with 300,000 free and tail
// bytes and a block of 50,000, used is 700,000, margin 50,000 + 65,536, and the room is the limit
// less 815,536.
uint64_t RoomLeft(const KELNmdContainerInfo& info) {
  // The next catalogue block takes about what the last one took, and a
  // little more for the new entries.
  // A document never committed has no block yet; a damaged one can claim
  // any length, which is held to the file's size.
  const uint64_t block = info.neverCommitted != 0 || info.blockLength == 0xFFFFFFFFu
                             ? 0
                             : std::min<uint64_t>(info.blockLength, info.byteArraySize);
  const uint64_t margin = block + (64u << 10);
  // The min keeps the subtraction from wrapping when the free and tail counts add up to more than
  // the file's size.
  const uint64_t used = info.byteArraySize - std::min(info.byteArraySize,
                                                      info.freeBytes + info.tailBytes);
  const uint64_t taken = used + margin;
  return taken >= kFileDocumentLimit ? 0 : kFileDocumentLimit - taken;
}

std::string PastTheLimitDetail(uint64_t room) {
  return "the document would pass the 2 GiB a document of this format can hold on a file (" +
         std::to_string(room) + " bytes of room left)";
}

// Gives the size limit as the reason for a seek error during a write; null leaves the wording to
// CodeMeaning.
const char* WriteFailureDetail(HRESULT rc) {
  return rc == STG_E_SEEKERROR
             ? "the document would pass the 2 GiB a document of this format can hold on a file"
             : nullptr;
}

HRESULT OpenDocument(const std::string& path, uint32_t mode, Ref<KELIStorage>* root) {
  KELNmdContainerInfo info;
  return OpenDocumentAndLook(path, mode, root, &info);
}

// Both failure paths have been reported by the time this returns: the first by OpenDocumentBytes,
// the second here. *info is filled before the storage is opened, so it describes the file as it
// was found.
HRESULT OpenDocumentAndLook(const std::string& path, uint32_t mode, Ref<KELIStorage>* root,
                            KELNmdContainerInfo* info) {
  Ref<KELILockBytes> bytes;
  HRESULT rc = OpenDocumentBytes(path, mode, false, &bytes);
  if (rc != S_OK) return rc;
  // What the open finds wrong is its to report; the look only sizes room.
  *info = KELNmdContainerInfo();
  KELNmdInspectContainer(bytes.get(), info);
  // The storage keeps its own reference to the byte array.
  rc = KELNmdOpenOnILockBytes(bytes.get(), nullptr, mode, nullptr, 0, root->out());
  if (rc != S_OK) Fail("open", path, rc);
  return rc;
}

HRESULT CreateDocument(const std::string& path) {
  constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  // The inner block releases the storage and then the byte array before the file is removed below.
  HRESULT rc = S_OK;
  {
    Ref<KELILockBytes> bytes;
    rc = OpenDocumentBytes(path, kMode, true, &bytes);
    if (rc != S_OK) return rc;  // nothing was made
    Ref<KELIStorage> root;
    rc = KELNmdCreateOnILockBytes(bytes.get(), kMode, 0, root.out());
    // A new document cannot be opened before its first save.
    if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  }
  if (rc != S_OK) {
    std::remove(path.c_str());
    Fail("create", path, rc);
  }
  return rc;
}

// Whatever goes wrong when making or opening the document has been reported already. `info` may be
// null.
HRESULT OpenOrCreateDocument(const std::string& path, Ref<KELIStorage>* root, NewDocument* made,
                             KELNmdContainerInfo* info) {
  std::error_code error;
  // exists() follows links, so a link whose target is gone looks missing; the symlink test sends
  // it to the open instead of creating through it. If the look itself fails, the file also counts
  // as present and the open reports the reason.
  const bool missing = !std::filesystem::exists(path, error) && !error &&
                       !std::filesystem::is_symlink(path, error);
  if (missing) {
    const HRESULT rc = CreateDocument(path);
    if (rc != S_OK) return rc;
    made->Made(path);
  }
  KELNmdContainerInfo ignored;
  return OpenDocumentAndLook(path, kWriteRoot, root, info != nullptr ? info : &ignored);
}

// Removes the file as long as _path is still set, so a command that fails halfway leaves no new
// document behind.
NewDocument::~NewDocument() {
  if (!_path.empty()) std::remove(_path.c_str());
}

// Returns the children sorted by name, comparing UTF-16 units, so output does not depend on the
// storage's own order. On failure *out may hold part of the list.
HRESULT ListChildren(KELIStorage* storage, std::vector<Child>* out) {
  out->clear();
  Ref<KELIEnumSTATSTG> items;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, items.out());
  if (rc != S_OK) return rc;
  try {
    while (true) {
      STATSTG one;
      KELNmdClearStatStg(&one);
      uint32_t got = 0;
      rc = items->Next(1, &one, &got);
      if (KEL_FAILED(rc)) return rc;
      if (got == 0) break;
      // Takes the name over at once, so that it is freed even if push_back throws.
      std::unique_ptr<KELCHAR, void (*)(void*)> name(one.pwcsName, KELNmdTaskMemFree);
      out->push_back({FromUnits(one.pwcsName), one.type, one.cbSize.QuadPart, one.clsid, one.ctime,
                      one.mtime});
    }
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::sort(out->begin(), out->end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return S_OK;
}

// Looks for an exact match, case included. The name is freed and cleared before the copy, so *stat
// carries no name and the caller has nothing to free. If nothing matches, *stat stays cleared and
// the result is STG_E_FILENOTFOUND.
HRESULT FindChild(KELIStorage* storage, const std::u16string& name, STATSTG* stat) {
  KELNmdClearStatStg(stat);
  Ref<KELIEnumSTATSTG> items;
  HRESULT rc = storage->EnumElements(0, nullptr, 0, items.out());
  if (rc != S_OK) return rc;
  while (true) {
    STATSTG one;
    KELNmdClearStatStg(&one);
    uint32_t got = 0;
    rc = items->Next(1, &one, &got);
    if (KEL_FAILED(rc)) return rc;
    if (got == 0) return STG_E_FILENOTFOUND;
    bool same = one.pwcsName != nullptr && name == one.pwcsName;
    KELNmdTaskMemFree(one.pwcsName);
    one.pwcsName = nullptr;
    if (same) {
      *stat = one;
      return S_OK;
    }
  }
}

// Opens one storage per part, each inside the one before, and with `create` makes those that are
// missing. Failures are reported with the path up to the part that failed: if "b" of /a/b/c is
// missing, the message names /a/b. Storages opened before the failure stay in the chain.
HRESULT StorageChain::Walk(const std::string& doc, const std::vector<std::u16string>& parts,
                           uint32_t mode, bool create) {
  std::vector<std::u16string> done;
  for (const std::u16string& part : parts) {
    KELIStorage* here = Last();
    STATSTG stat;
    // Looking first tells a stream from a storage, which allows a clearer message than a failed
    // OpenStorage would give.
    HRESULT rc = FindChild(here, part, &stat);
    done.push_back(part);
    Ref<KELIStorage> next;
    if (rc == S_OK && stat.type != STGTY_STORAGE) {
      Fail(create ? "create" : "open", Subject(doc, done), STG_E_INVALIDFUNCTION,
           "it is a stream, not a storage");
      return STG_E_INVALIDFUNCTION;
    }
    if (rc == S_OK) {
      rc = here->OpenStorage(part.c_str(), nullptr, mode, nullptr, 0, next.out());
    } else if (rc == STG_E_FILENOTFOUND && create) {
      rc = here->CreateStorage(part.c_str(), mode, 0, 0, next.out());
    }
    if (rc != S_OK) {
      Fail(create ? "create" : "open", Subject(doc, done), rc);
      return rc;
    }
    try {
      _chain.push_back(std::move(next));
    } catch (...) {
      Fail("open", Subject(doc, done), STG_E_INSUFFICIENTMEMORY);
      return STG_E_INSUFFICIENTMEMORY;
    }
  }
  return S_OK;
}

// Commits from the innermost storage outwards, because a commit hands changes only to the level
// above: for /a/b the order is b, a, root. The first failure stops it, so the root is not
// committed then.
HRESULT StorageChain::CommitAll() {
  for (auto it = _chain.rbegin(); it != _chain.rend(); ++it) {
    HRESULT rc = (*it)->Commit(STGC_DEFAULT);
    if (rc != S_OK) return rc;
  }
  return _root->Commit(STGC_DEFAULT);
}

// Passes the stream to `take` in pieces of at most kPieceBytes, so memory use does not grow with
// the stream. For an empty stream `take` is not called. When `take` returns false the result is
// kAborted, which callers can tell from a read error.
HRESULT ReadStreamInPieces(KELIFStream* stream,
                           const std::function<bool(const char*, size_t)>& take) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  HRESULT rc = stream->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  const uint64_t size = stat.cbSize.QuadPart;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceBytes]);
  if (!piece) return STG_E_INSUFFICIENTMEMORY;
  uint64_t done = 0;
  while (done < size) {
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(size - done, kPieceBytes));
    uint32_t got = 0;
    rc = stream->Read(piece.get(), ask, &got);
    if (KEL_FAILED(rc)) return rc;
    if (got == 0) return STG_E_READFAULT;  // shorter than its size says
    done += got;
    if (!take(piece.get(), got)) return kAborted;
  }
  return S_OK;
}

// Compares the stream's claimed size with the file's size on disk, for example 5,000,000 bytes
// claimed in a file of 70,000. It only warns; if either size cannot be had, it says nothing.
void WarnIfMoreThanTheDocument(KELIFStream* stream, const std::string& doc,
                               const std::string& subject) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  if (stream->Stat(&stat, STATFLAG_NONAME) != S_OK) return;
  std::error_code error;
  const uint64_t held = std::filesystem::file_size(doc, error);
  if (error || stat.cbSize.QuadPart <= held) return;
  std::fprintf(stderr,
               "kelcf: warning: '%s' claims %llu bytes, more than the whole document holds "
               "(%llu bytes)\n",
               subject.c_str(), static_cast<unsigned long long>(stat.cbSize.QuadPart),
               static_cast<unsigned long long>(held));
}

// Calls `give` for pieces until it reports 0 bytes, then commits the stream. An error from `give`
// is returned unchanged, and any error leaves the stream uncommitted.
HRESULT WriteStreamInPieces(KELIFStream* stream,
                            const std::function<HRESULT(char*, size_t, size_t*)>& give) {
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceBytes]);
  if (!piece) return STG_E_INSUFFICIENTMEMORY;
  uint64_t done = 0;
  while (true) {
    size_t got = 0;
    HRESULT rc = give(piece.get(), kPieceBytes, &got);
    if (rc != S_OK) return rc;
    if (got == 0) break;
    // Refused before writing, so the total stays within 32 bits: with 0xFFFFFFF0 bytes done, 15
    // more still fit and 16 do not.
    if (done + got > 0xFFFFFFFFu) return STG_E_MEDIUMFULL;
    uint32_t written = 0;
    rc = stream->Write(piece.get(), static_cast<uint32_t>(got), &written);
    if (rc == S_OK && written != got) rc = STG_E_WRITEFAULT;
    if (rc != S_OK) return rc;
    done += got;
  }
  return stream->Commit(STGC_DEFAULT);
}

// Maps errno values onto the storage codes, so host file errors print through the same table.
// Anything else becomes STG_E_READFAULT, which WriteNewHostFile turns into a write fault.
HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return STG_E_FILENOTFOUND;
    case ENOTDIR:
      return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case EEXIST:
      return STG_E_FILEALREADYEXISTS;
    case ENOSPC:
    case EFBIG:
      return STG_E_MEDIUMFULL;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    case EMFILE:
    case ENFILE:
      return STG_E_TOOMANYOPENFILES;
    case EISDIR:
      return STG_E_INVALIDFUNCTION;
    default:
      return STG_E_READFAULT;
  }
}

HRESULT WriteNewHostFile(const std::string& path, const std::string& data) {
  errno = 0;
  // "x": never replace a file that is there.
  std::FILE* out = std::fopen(path.c_str(), "wbx");
  if (out == nullptr) {
    HRESULT rc = FromErrno(errno);
    Fail("write", path, rc);
    return rc;
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  // Keeps the errno of the write, since fclose may change it.
  int saved = errno;
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // own result counts too, because buffered data may fail to reach the disk only then.
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    HRESULT rc = FromErrno(saved != 0 ? saved : errno);
    if (rc == STG_E_READFAULT) rc = STG_E_WRITEFAULT;
    Fail("write", path, rc);
    return rc;
  }
  return S_OK;
}

// Gives UTC with fractions of a second dropped; a zero time or one before 1970 prints as "-". One
// second past kEpochTicks, which is 10,000,000 ticks more, gives 1970-01-01 00:00:01.
std::string FormatTime(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (ticks == 0) return "-";
  // 100-nanosecond ticks since 1601-01-01.
  const uint64_t kEpochTicks = 116444736000000000ull;
  if (ticks < kEpochTicks) return "-";
  std::time_t seconds = static_cast<std::time_t>((ticks - kEpochTicks) / 10000000ull);
  std::tm parts{};
  const std::tm* got = std::gmtime(&seconds);
  if (got == nullptr) return "-";
  parts = *got;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string FormatGuid(const GUID& id) {
  // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) and the closing NUL, so 40 is
  // enough.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

// --- Progress ---------------------------------------------------------------

bool StderrIsTerminal() { return IsTerminal(2); }

// The thread starts only when standard error is a terminal, so redirected output gets no control
// sequences. It starts in the body, after _label and _start are set, because Run reads both.
Progress::Progress(const std::string& label)
    : _label(label), _start(std::chrono::steady_clock::now()) {
  if (!StderrIsTerminal()) return;
  try {
    _thread = std::thread([this]() { Run(); });
  } catch (...) {
    // No progress line then; the command itself goes on.
  }
}

// _stop is set under the mutex, so Run cannot miss it between its test and its wait. The join has
// to come before _shown is read and the line erased, or Run could still draw after the erasing.
Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
  if (_shown) std::fprintf(stderr, "\r\033[K");
}

// Redraws about four times a second, but shows nothing during the first second, so quick commands
// leave no flicker. The lock is released only while waiting.
void Progress::Run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stop) {
    _wake.wait_for(lock, std::chrono::milliseconds(250));
    if (_stop) break;
    auto elapsed = std::chrono::steady_clock::now() - _start;
    if (elapsed < std::chrono::seconds(1)) continue;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const uint64_t elements = _elements;
    const uint64_t bytes = _bytes;
    if (elements != 0 || bytes != 0) {
      // "\r" goes back to the start of the line and "\033[K" clears it, so a shorter text leaves
      // no remains of a longer one.
      std::fprintf(stderr, "\r\033[Kkelcf: %s: %llu elements, %llu bytes, %.0f s", _label.c_str(),
                   static_cast<unsigned long long>(elements),
                   static_cast<unsigned long long>(bytes), seconds);
    } else {
      std::fprintf(stderr, "\r\033[Kkelcf: %s: %.0f s", _label.c_str(), seconds);
    }
    std::fflush(stderr);
    _shown = true;
  }
}

// --- Options ----------------------------------------------------------------

bool ParseFlags(const std::string& command, const Args& args, const std::string& flags,
                std::string* seen, Args* operands, const std::vector<std::string>& longs,
                std::vector<std::string>* seenLong) {
  // Letters can be grouped and are recorded once each: "-lR" gives "lR" and "-ll" gives "l". Long
  // names are kept as often as they occur.
  seen->clear();
  operands->clear();
  if (seenLong != nullptr) seenLong->clear();
  bool optionsOver = false;
  for (const std::string& a : args) {
    if (!optionsOver && a == "--") {
      optionsOver = true;
      continue;
    }
    // Long options are tested before the letters, since "--read" also starts with "-".
    if (!optionsOver && a.rfind("--", 0) == 0) {
      const std::string name = a.substr(2);
      if (seenLong == nullptr || std::find(longs.begin(), longs.end(), name) == longs.end()) {
        UsageError(command, "unknown option '" + a + "'");
        return false;
      }
      seenLong->push_back(name);
      continue;
    }
    // A lone "-" is too short to be an option and becomes an operand.
    if (!optionsOver && a.size() > 1 && a[0] == '-') {
      for (size_t i = 1; i < a.size(); ++i) {
        if (flags.find(a[i]) == std::string::npos) {
          UsageError(command, "unknown option '" + a + "'");
          return false;
        }
        if (seen->find(a[i]) == std::string::npos) seen->push_back(a[i]);
      }
      continue;
    }
    operands->push_back(a);
  }
  return true;
}

}  // namespace kelcf
