// convert: a document written anew in the other format (or the one asked
// for). The tree is copied element by element through the storage
// interfaces, so that class ids, state bits and storage times go across
// wherever the target format holds them: the library's own format keeps
// class ids and no state bits, and offers no way to set times; a standard
// compound file keeps all three for storages and stores no stream times.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/documents.h"
#include "tools/kelcf/element_paths.h"
#include "tools/kelcf/elements.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/progress.h"
#include "tools/kelcf/ref.h"
#include "tools/kelcf/terminal.h"

namespace kelcf {

namespace {

namespace fs = std::filesystem;

// What the walk returns when an interrupt came: the new document then goes.
constexpr HRESULT kInterrupted = KEL_HR(0x80004004);  // E_ABORT
// As deep as storages nest in a document of the library's own format; a
// deeper tree is refused rather than walked on the stack without end.
constexpr size_t kMostDepth = 256;

struct Conversion {
  std::string target;                 // DST, for messages
  bool compound = false;              // the target is a standard compound file
  std::vector<std::u16string> where;  // the element being copied
  uint64_t elements = 0;
  uint64_t bytes = 0;
  Progress* progress = nullptr;
};

bool IsNull(const CLSID& id) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&id);
  for (size_t i = 0; i < sizeof id; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Reports a failure about the element being copied; returns `rc`.
HRESULT Failed(const Conversion& c, const char* action, HRESULT rc) {
  if (rc != kInterrupted) Fail(action, Subject(c.target, c.where), rc, WriteFailureDetail(rc));
  return rc;
}

HRESULT CopyStream(KELIStorage* from, KELIStorage* to, const Child& item, Conversion* c) {
  Ref<KELIFStream> in;
  HRESULT rc = from->OpenStream(item.name.c_str(), nullptr, kReadChild, 0, in.out());
  if (rc != S_OK) return Failed(*c, "read", rc);
  Ref<KELIFStream> out;
  rc = to->CreateStream(item.name.c_str(), WriteChildMode(), 0, 0, out.out());
  if (rc != S_OK) return Failed(*c, "create", rc);
  ULARGE_INTEGER size;
  size.QuadPart = item.size;
  // Sized first, a stream of a compound file is placed once where it ends
  // up, never moved across the mini stream's cutoff as it grows.
  if (c->compound) rc = out->SetSize(size);
  if (rc != S_OK) return Failed(*c, "write", rc);
  ULARGE_INTEGER read;
  ULARGE_INTEGER written;
  read.QuadPart = 0;
  written.QuadPart = 0;
  rc = in->CopyTo(out.get(), size, &read, &written);
  if (rc == S_OK && (read.QuadPart != item.size || written.QuadPart != item.size)) {
    rc = STG_E_READFAULT;
  }
  if (rc == S_OK) rc = out->Commit(STGC_DEFAULT);
  if (rc != S_OK) return Failed(*c, "write", rc);
  c->bytes += item.size;
  c->progress->Add(0, item.size);
  return S_OK;
}

// The class id and state bits of `from` onto `to`, as far as the target
// holds them.
HRESULT CopyMarks(const STATSTG& from, KELIStorage* to, const Conversion& c) {
  HRESULT rc = IsNull(from.clsid) ? S_OK : to->SetClass(from.clsid);
  if (rc == S_OK && c.compound && from.grfStateBits != 0) {
    rc = to->SetStateBits(from.grfStateBits, 0xFFFFFFFFu);
  }
  return rc;
}

HRESULT CopyChildren(KELIStorage* from, KELIStorage* to, Conversion* c);

HRESULT CopyStorage(KELIStorage* from, KELIStorage* to, const Child& item, Conversion* c) {
  if (c->where.size() > kMostDepth) {
    return Failed(*c, "create", STG_E_TOOMANYOPENFILES);
  }
  Ref<KELIStorage> in;
  HRESULT rc = from->OpenStorage(item.name.c_str(), nullptr, kReadChild, nullptr, 0, in.out());
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  if (rc == S_OK) rc = in->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return Failed(*c, "read", rc);
  {
    Ref<KELIStorage> out;
    rc = to->CreateStorage(item.name.c_str(), WriteChildMode(), 0, 0, out.out());
    if (rc != S_OK) return Failed(*c, "create", rc);
    rc = CopyChildren(in.get(), out.get(), c);
    if (rc != S_OK) return rc;
    rc = CopyMarks(stat, out.get(), *c);
    // Committed, the storage stores its list of children in its parent.
    if (rc == S_OK) rc = out->Commit(STGC_DEFAULT);
    if (rc != S_OK) return Failed(*c, "write", rc);
  }
  // Set last, so that nothing written below changes them again.
  if (c->compound) {
    rc = to->SetElementTimes(item.name.c_str(), &stat.ctime, nullptr, &stat.mtime);
    if (rc != S_OK) return Failed(*c, "write", rc);
  }
  return S_OK;
}

HRESULT CopyChildren(KELIStorage* from, KELIStorage* to, Conversion* c) {
  std::vector<Child> children;
  HRESULT rc = ListChildren(from, &children);
  if (rc != S_OK) return Failed(*c, "list", rc);
  for (const Child& item : children) {
    if (DeferInterrupts::Pending()) return kInterrupted;
    c->where.push_back(item.name);
    rc = item.type == STGTY_STORAGE  ? CopyStorage(from, to, item, c)
         : item.type == STGTY_STREAM ? CopyStream(from, to, item, c)
                                     : S_OK;  // nothing else is copied
    c->where.pop_back();
    if (rc != S_OK) return rc;
    ++c->elements;
  }
  return S_OK;
}

// Opens SRC for reading; *compound says whether it is a standard compound
// file, *sectorSize its sector size then (0 for the own format).
HRESULT OpenSource(const std::string& path, Ref<KELIStorage>* root, uint32_t* sectorSize) {
  Ref<KELILockBytes> bytes;
  HRESULT rc = OpenDocumentBytes(path, kReadRoot, false, &bytes);
  if (rc != S_OK) return rc;
  *sectorSize = 0;
  if (IsCompoundFile(bytes.get())) {
    KELNmdCompoundFileInfo info;
    KELNmdInspectCompoundFile(bytes.get(), &info);
    *sectorSize = info.headerRead != 0 ? info.sectorSize : 512;
  }
  rc = KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadRoot, nullptr, 0, root->out());
  if (rc != S_OK) Fail("open", path, rc);
  return rc;
}

std::string FormatName(uint32_t sectorSize) {
  if (sectorSize == 512) return "a standard compound file, version 3";
  if (sectorSize == 4096) return "a standard compound file, version 4";
  return "a document of the library's own format";
}

// Copies the whole tree of `source` into the root of `target`, then the
// root's own class id, state bits and modification time, and commits.
HRESULT CopyDocument(KELIStorage* source, KELIStorage* target, Conversion* c) {
  HRESULT rc = CopyChildren(source, target, c);
  if (rc != S_OK) return rc;
  if (DeferInterrupts::Pending()) return kInterrupted;
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  rc = source->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return Failed(*c, "read", rc);
  rc = CopyMarks(stat, target, *c);
  // The root's creation time stays as the format wants it.
  if (rc == S_OK && c->compound)
    rc = target->SetElementTimes(nullptr, nullptr, nullptr, &stat.mtime);
  if (rc == S_OK) rc = target->Commit(STGC_DEFAULT);
  if (rc != S_OK) return Failed(*c, "commit", rc);
  return S_OK;
}

}  // namespace

int CmdConvert(const Args& args) {
  Args rest = args;
  uint32_t sectorSize = 0;
  bool given = false;
  if (!TakeFormat("convert", &rest, &sectorSize, &given)) return kExitUsage;
  std::string flags;
  Args ops;
  if (!ParseFlags("convert", rest, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 2) return UsageError("convert", "convert needs SRC and DST");
  const std::string& from = ops[0];
  const std::string& to = ops[1];
  std::error_code error;
  if (fs::exists(fs::path(to), error) || fs::is_symlink(fs::path(to), error)) {
    return Fail("convert to", to, STG_E_FILEALREADYEXISTS,
                "a file is there; convert never replaces one");
  }
  // An interrupt takes effect once DST is gone again.
  DeferInterrupts hold;
  Ref<KELIStorage> source;
  uint32_t sourceSectors = 0;
  if (OpenSource(from, &source, &sourceSectors) != S_OK) return kExitFailure;
  if (!given) sectorSize = sourceSectors != 0 ? 0 : 512;
  if (sectorSize == 0) ChooseOwnFormat();
  NewDocument made;
  if (CreateDocument(to, sectorSize) != S_OK) return kExitFailure;
  made.Made(to);
  Ref<KELIStorage> target;
  if (OpenDocument(to, kWriteRoot, &target) != S_OK) return kExitFailure;
  Conversion c;
  c.target = to;
  c.compound = sectorSize != 0;
  HRESULT rc = S_OK;
  {
    Progress progress("converting " + from + " to " + to);
    c.progress = &progress;
    rc = CopyDocument(source.get(), target.get(), &c);
  }
  target.Reset();
  if (rc == kInterrupted) return Interrupted("convert", to);
  if (rc != S_OK) return kExitFailure;
  made.Keep();
  std::printf("%s: %s, %llu elements and %llu stream bytes from %s\n", to.c_str(),
              FormatName(sectorSize).c_str(), static_cast<unsigned long long>(c.elements),
              static_cast<unsigned long long>(c.bytes), from.c_str());
  return kExitOk;
}

}  // namespace kelcf
