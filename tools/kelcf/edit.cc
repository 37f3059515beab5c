// Commands that change a document: create, put, mkdir, rm, mv. Each opens the
// document transacted and commits its root once, at the end, so that a
// failure or an interrupt before that leaves the document as it was; a
// standard compound file is changed in place instead (see documents.h).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/documents.h"
#include "tools/kelcf/element_paths.h"
#include "tools/kelcf/elements.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/host_files.h"
#include "tools/kelcf/names.h"
#include "tools/kelcf/progress.h"
#include "tools/kelcf/ref.h"
#include "tools/kelcf/stream_pieces.h"
#include "tools/kelcf/terminal.h"

namespace kelcf {

namespace {

// DOC and an element PATH that is not the root.
bool DocAndPath(const std::string& command, const Args& ops, size_t operands, std::string* doc,
                std::vector<std::u16string>* parts, int* status) {
  // The exact count is checked first because ops[0] and ops[1] are read below; mv asks for 3 and
  // reads ops[2] itself.
  if (ops.size() != operands) {
    *status = UsageError(command, command + " needs " + std::to_string(operands) + " operands");
    return false;
  }
  *doc = ops[0];
  if (!SplitElementPath(ops[1], parts)) {
    *status = UsageError(command, "bad element path '" + ops[1] + "'");
    return false;
  }
  // No parts means the root. Refusing it here is what lets the callers use parts.back() and
  // Parents(parts) without a check of their own.
  if (parts->empty()) {
    *status = UsageError(command, "PATH must name an element below the root");
    return false;
  }
  return true;
}

// The one place where the changes of put, mkdir, rm and mv are made final. Elements opened below
// the chain are released by then. A seek error is explained as the 2 GiB limit, since a commit
// writes too and can be what passes it.
int CommitDocument(const std::string& doc, StorageChain* chain) {
  HRESULT rc = chain->CommitAll();
  if (rc != S_OK) return Fail("commit", doc, rc, WriteFailureDetail(rc));
  return kExitOk;
}

// The path without its last name: {a, b, c} gives {a, b}, and {a} gives an empty path, which
// stands for the root. REQUIRES: parts is not empty, as end() - 1 has no meaning then.
std::vector<std::u16string> Parents(const std::vector<std::u16string>& parts) {
  return std::vector<std::u16string>(parts.begin(), parts.end() - 1);
}

}  // namespace

int CmdCreate(const Args& args) {
  Args rest = args;
  uint32_t sectorSize = 0;
  bool given = false;
  if (!TakeFormat("create", &rest, &sectorSize, &given)) return kExitUsage;
  std::string flags;
  Args ops;
  if (!ParseFlags("create", rest, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 1) return UsageError("create", "create needs DOC");
  // A sector size of 0 has two meanings: with `given` set the library's own format was asked for,
  // so it is forced over STGFORMAT; without it nothing was asked, and the environment's choice
  // stands.
  if (given && sectorSize == 0) ChooseOwnFormat();
  return CreateDocument(ops[0], sectorSize) == S_OK ? kExitOk : kExitFailure;
}

namespace {

// The operands of put: DOC, the stream's PATH below the root and FILE ("-",
// standard input, when left out). False (reported, *status set) otherwise.
bool PutOperands(const Args& args, std::string* doc, std::vector<std::u16string>* parts,
                 std::string* file, int* status) {
  std::string flags;
  Args ops;
  if (!ParseFlags("put", args, "", &flags, &ops)) {
    *status = kExitUsage;
    return false;
  }
  if (ops.size() == 2) ops.push_back("-");
  if (ops.size() != 3) {
    *status = UsageError("put", "put needs 3 operands");
    return false;
  }
  *doc = ops[0];
  *file = ops[2];
  if (!SplitElementPath(ops[1], parts)) {
    *status = UsageError("put", "bad element path '" + ops[1] + "'");
    return false;
  }
  // A PATH that ends in '/' names a storage: the stream takes FILE's name.
  if (!ops[1].empty() && ops[1].back() == '/') {
    std::u16string name;
    if (*file == "-") {
      *status = UsageError("put", "a PATH ending in '/' takes the name of FILE, and '-' has none");
      return false;
    }
    if (!NameOfHostFile(*file, &name)) {
      *status = UsageError("put", "FILE '" + *file + "' has no name a stream can take");
      return false;
    }
    // PATH 'notes/' with a FILE named a.txt becomes {notes, a.txt}. This comes before the test for
    // an empty path, so a PATH of just '/' is accepted here and puts the stream directly below the
    // root.
    parts->push_back(name);
  }
  if (parts->empty()) {
    *status = UsageError("put", "PATH must name an element below the root");
    return false;
  }
  return true;
}

}  // namespace

int CmdPut(const Args& args) {
  std::string doc;
  std::string file;
  std::vector<std::u16string> parts;
  int usage = kExitOk;
  if (!PutOperands(args, &doc, &parts, &file, &usage)) return usage;
  const std::string source = file == "-" ? "standard input" : file;
  // A file that is not there, or not a regular file, is refused before the
  // document is opened.
  HostReader reader;
  HostProblem problem;
  if (file == "-") {
    reader.OpenStandardInput();
  } else {
    const HRESULT opened = reader.Open(file, &problem);
    if (opened != S_OK) return Fail("read", file, opened, problem.detail);
  }
  // An interrupt stops the put between two pieces and takes effect once the
  // document is as it was (a document the put made is gone again).
  DeferInterrupts hold;
  // Declared before root, chain and stream, so it is destroyed after them: a document made by this
  // command is closed by the time its file is removed on an early return.
  NewDocument made;
  Ref<KELIStorage> root;
  KELNmdContainerInfo info;
  if (OpenOrCreateDocument(doc, &root, &made, &info) != S_OK) return kExitFailure;
  // A file that cannot fit is refused before a byte of it is read.
  const uint64_t room = RoomLeft(info);
  uint64_t fileSize = 0;
  // A file exactly as large as the room passes. When the reader can give no size, the running
  // total in the write loop below is what holds the limit.
  if (reader.Size(&fileSize) && fileSize > room) {
    return Fail("put", file, STG_E_MEDIUMFULL, PastTheLimitDetail(room).c_str());
  }
  StorageChain chain(root.get());
  if (chain.Walk(doc, Parents(parts), WriteChildMode(), true) != S_OK) return kExitFailure;
  KELIStorage* parent = chain.Last();
  const std::u16string& name = parts.back();
  STATSTG stat;
  HRESULT rc = FindChild(parent, name, &stat);
  // Without this test the DestroyElement below would take a storage of that name away with
  // everything in it.
  if (rc == S_OK && stat.type != STGTY_STREAM) {
    return Fail("write", Subject(doc, parts), STG_E_INVALIDFUNCTION,
                "it is a storage, not a stream");
  }
  if (rc == S_OK) rc = parent->DestroyElement(name.c_str());  // replaced whole
  // STG_E_FILENOTFOUND only means there is no earlier stream to replace; any other failure, of the
  // search or of the removal, ends the put.
  if (rc != S_OK && rc != STG_E_FILENOTFOUND) return Fail("replace", Subject(doc, parts), rc);
  Ref<KELIFStream> stream;
  rc = parent->CreateStream(name.c_str(), WriteChildMode(), 0, 0, stream.out());
  if (rc != S_OK) return Fail("create", Subject(doc, parts), rc);
  HRESULT readRc = S_OK;
  bool tooMuch = false;
  uint64_t total = 0;
  {
    Progress progress("putting " + source + " into " + doc);
    // The callback can only stop the writing by returning kAborted, so the actual cause is left in
    // readRc, tooMuch, problem or the pending interrupt, and is sorted out after the loop.
    rc = WriteStreamInPieces(stream.get(), [&](char* buffer, size_t n, size_t* got) {
      if (DeferInterrupts::Pending()) return kAborted;
      {
        // Standard input may keep the read waiting: interrupts come through.
        InterruptibleWait wait;
        readRc = reader.Read(buffer, n, got, &problem);
      }
      // Asked again after the read, because an interrupt may have come while the read was waiting.
      if (readRc != S_OK || DeferInterrupts::Pending()) return kAborted;
      total += *got;
      // The total already includes this piece. With 100 bytes of room, pieces of 60 and 40 pass at
      // a total of 100, and one byte more makes 101 and stops the put.
      if (total > room) {
        tooMuch = true;
        return kAborted;
      }
      progress.Add(0, *got);
      return S_OK;
    });
  }
  // Tested first: after an interrupt rc holds kAborted and readRc may hold a failure as well, and
  // either would otherwise be reported as an error of reading or writing.
  if (problem.interrupted || DeferInterrupts::Pending()) {
    stream.Reset();
    // The last argument is true only for a compound file that was there before: its changes were
    // made in place and stay. A document this put made is removed, so nothing of it remains to
    // mention.
    return Interrupted("put", doc, ChangesInPlace() && !made.WillRemove());
  }
  // The causes noted by the callback come before rc, which in these cases is merely the kAborted
  // it returned.
  if (readRc != S_OK) return Fail("read", source, readRc, problem.detail);
  if (tooMuch) return Fail("put", source, STG_E_MEDIUMFULL, PastTheLimitDetail(room).c_str());
  if (rc != S_OK) return Fail("write", Subject(doc, parts), rc, WriteFailureDetail(rc));
  stream.Reset();
  const int status = CommitDocument(doc, &chain);
  // Kept only once the commit has succeeded; after a failed one the destructor removes the new
  // document.
  if (status == kExitOk) made.Keep();
  return status;
}

int CmdMkdir(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("mkdir", args, "", &flags, &ops)) return kExitUsage;
  std::string doc;
  std::vector<std::u16string> parts;
  int status = 0;
  if (!DocAndPath("mkdir", ops, 2, &doc, &parts, &status)) return status;
  NewDocument made;
  Ref<KELIStorage> root;
  if (OpenOrCreateDocument(doc, &root, &made) != S_OK) return kExitFailure;
  StorageChain chain(root.get());
  if (chain.Walk(doc, Parents(parts), WriteChildMode(), true) != S_OK) return kExitFailure;
  STATSTG stat;
  HRESULT rc = FindChild(chain.Last(), parts.back(), &stat);
  // Unlike put, mkdir replaces nothing: an element of that name is refused, be it a storage or a
  // stream.
  if (rc == S_OK) return Fail("make", Subject(doc, parts), STG_E_FILEALREADYEXISTS);
  Ref<KELIStorage> storage;
  rc = chain.Last()->CreateStorage(parts.back().c_str(), WriteChildMode(), 0, 0, storage.out());
  if (rc == S_OK) rc = storage->Commit(STGC_DEFAULT);  // stores its empty directory
  if (rc != S_OK) return Fail("make", Subject(doc, parts), rc);
  // Committed and released before the chain commits, so that the new storage is complete in its
  // parent when the parent is saved.
  storage.Reset();
  status = CommitDocument(doc, &chain);
  if (status == kExitOk) made.Keep();
  return status;
}

int CmdRm(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("rm", args, "r", &flags, &ops)) return kExitUsage;
  std::string doc;
  std::vector<std::u16string> parts;
  int status = 0;
  if (!DocAndPath("rm", ops, 2, &doc, &parts, &status)) return status;
  const bool recursive = flags.find('r') != std::string::npos;
  Ref<KELIStorage> root;
  // Opened, never made: for a missing document rm fails here, where put and mkdir would create
  // one.
  if (OpenDocument(doc, kWriteRoot, &root) != S_OK) return kExitFailure;
  StorageChain chain(root.get());
  if (chain.Walk(doc, Parents(parts), WriteChildMode(), false) != S_OK) return kExitFailure;
  KELIStorage* parent = chain.Last();
  STATSTG stat;
  HRESULT rc = FindChild(parent, parts.back(), &stat);
  if (rc != S_OK) return Fail("remove", Subject(doc, parts), rc);
  // Only a storage without -r is looked into; a stream, or any element with -r, goes straight to
  // DestroyElement. The probe and its enumerator are released at the end of this block, before the
  // storage they hold open is destroyed.
  if (stat.type == STGTY_STORAGE && !recursive) {
    Ref<KELIStorage> storage;
    rc = parent->OpenStorage(parts.back().c_str(), nullptr, ProbeChildMode(), nullptr, 0,
                             storage.out());
    if (rc != S_OK) return Fail("open", Subject(doc, parts), rc);
    Ref<KELIEnumSTATSTG> items;
    rc = storage->EnumElements(0, nullptr, 0, items.out());
    STATSTG first;
    KELNmdClearStatStg(&first);
    uint32_t got = 0;
    // One element is enough to know that the storage is not empty. At the end of the list Next
    // answers with a success code other than S_OK and a count of 0, so KEL_FAILED tests the code
    // and `got` decides.
    if (rc == S_OK) rc = items->Next(1, &first, &got);
    // The name is allocated for the caller; freeing it ahead of the tests covers both returns
    // below.
    KELNmdTaskMemFree(first.pwcsName);
    if (KEL_FAILED(rc)) return Fail("list", Subject(doc, parts), rc);
    if (got != 0) {
      return Fail("remove", Subject(doc, parts), STG_E_ACCESSDENIED,
                  "the storage is not empty (use 'rm -r')");
    }
  }
  rc = parent->DestroyElement(parts.back().c_str());
  if (rc != S_OK) return Fail("remove", Subject(doc, parts), rc);
  return CommitDocument(doc, &chain);
}

int CmdMv(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("mv", args, "", &flags, &ops)) return kExitUsage;
  std::string doc;
  std::vector<std::u16string> parts;
  int status = 0;
  if (!DocAndPath("mv", ops, 3, &doc, &parts, &status)) return status;
  std::u16string newName;
  // A rename stays within the parent storage, so a '/' is refused rather than read as a path. The
  // test is on the operand as typed, before UnescapeName converts it.
  if (ops[2].find('/') != std::string::npos || ops[2].empty()) {
    return UsageError("mv", "NEWNAME must be one name, without '/'");
  }
  if (!UnescapeName(ops[2], false, &newName)) {
    return UsageError("mv", "NEWNAME is not valid UTF-8");
  }
  Ref<KELIStorage> root;
  if (OpenDocument(doc, kWriteRoot, &root) != S_OK) return kExitFailure;
  StorageChain chain(root.get());
  if (chain.Walk(doc, Parents(parts), WriteChildMode(), false) != S_OK) return kExitFailure;
  // The parent does the renaming, so the element itself, stream or storage, is not opened.
  HRESULT rc = chain.Last()->RenameElement(parts.back().c_str(), newName.c_str());
  if (rc != S_OK) {
    std::vector<std::u16string> target = Parents(parts);
    target.push_back(newName);
    // Held in a named string because Fail gets only a pointer to its characters. It names the path
    // that is in the way, the old path with its last name exchanged; for other codes the null
    // leaves the explanation to the code itself.
    const std::string taken = "'" + JoinElementPath(target) + "' already exists";
    return Fail("rename", Subject(doc, parts), rc,
                rc == STG_E_FILEALREADYEXISTS ? taken.c_str() : nullptr);
  }
  return CommitDocument(doc, &chain);
}

}  // namespace kelcf
