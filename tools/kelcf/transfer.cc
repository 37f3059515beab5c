// Commands that move whole trees: import and export between a document and a
// folder, copy between documents, and compact.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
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

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWriteRootDirect = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// What the walks return when an interrupt came: they stop, and the command
// leaves everything as it was before the interrupt takes effect.
constexpr HRESULT kInterrupted = KEL_HR(0x80004004);  // E_ABORT


HRESULT FromErrorCode(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return STG_E_FILENOTFOUND;
  if (error == std::errc::permission_denied) return STG_E_ACCESSDENIED;
  if (error == std::errc::file_exists) return STG_E_FILEALREADYEXISTS;
  if (error == std::errc::no_space_on_device) return STG_E_MEDIUMFULL;
  if (error == std::errc::not_a_directory) return STG_E_PATHNOTFOUND;
  return STG_E_WRITEFAULT;
}

// What an import or an export did, for its summary line.
struct Tally {
  uint64_t streams = 0;
  uint64_t storages = 0;
  uint64_t bytes = 0;
  uint64_t skipped = 0;
  uint64_t replaced = 0;
};

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Importer {
 public:
  Importer(const std::string& doc, Progress* progress, uint64_t room, bool followLinks)
      : _doc(doc),
        _progress(progress),
        _room(room),
        _follow(followLinks),
        _docIdentity(IdentityOf(doc)) {}

  const Tally& Done() const { return _tally; }

  // Copies the entries of `dir` (shown as `shown`) into `storage` (whose path
  // is `where`).
  HRESULT Folder(KELIStorage* storage, const HostFolder& dir, const fs::path& shown,
                 std::vector<std::u16string>* where) {
    std::vector<HostEntry> entries;
    HRESULT rc = List(dir, shown, &entries);
    if (rc != S_OK) return rc;
    // The folders on the way down, so that a followed link back up is not
    // walked for ever.
    _inside.push_back(dir.Identity());
    // What the storage holds already, listed once: a lookup per file would
    // make large folders slow.
    std::vector<Child> children;
    rc = ListChildren(storage, &children);
    if (rc != S_OK) Fail("list", Subject(_doc, *where), rc);
    std::map<std::u16string, uint32_t> kinds;
    for (const Child& child : children) kinds[child.name] = child.type;
    for (size_t i = 0; rc == S_OK && i < entries.size(); ++i) {
      rc = One(storage, &kinds, dir, entries[i], shown / entries[i].name, std::string(), where);
    }
    _inside.pop_back();
    return rc;
  }

 private:
  // The entries of `dir`, sorted by name.
  HRESULT List(const HostFolder& dir, const fs::path& shown, std::vector<HostEntry>* entries) {
    HRESULT rc = S_OK;
    {
      // A folder that someone else controls may keep the listing waiting.
      InterruptibleWait wait;
      rc = dir.List(_follow, entries);
    }
    if (DeferInterrupts::Pending()) return kInterrupted;
    if (rc != S_OK) {
      Fail("read", shown.string(), rc);
      return rc;
    }
    std::sort(entries->begin(), entries->end(),
              [](const HostEntry& x, const HostEntry& y) { return x.name < y.name; });
    return S_OK;
  }

  // Opens the folder of `entry` in `parent` into *sub; S_FALSE when it is to
  // be skipped (swapped for a link or something else since it was listed,
  // and said so).
  HRESULT OpenFolder(const HostFolder& parent, const HostEntry& entry, const fs::path& path,
                     HostFolder* sub) {
    HostProblem problem;
    HRESULT rc = S_OK;
    {
      InterruptibleWait wait;
      rc = parent.OpenSub(entry.name, _follow, sub, &problem);
    }
    if (DeferInterrupts::Pending()) return kInterrupted;
    if (problem.link || problem.notPlain) {
      Skip(path, problem.link ? "a symbolic link, not followed (-L follows links)"
                              : "not a plain file or folder");
      return S_FALSE;
    }
    if (rc != S_OK) Fail("read", path.string(), rc, problem.detail);
    return rc;
  }

  // Imports one entry of the folder `parent` into `storage`. `prefix` is the
  // start of its name when it lies in folders that continue a long name.
  HRESULT One(KELIStorage* storage, std::map<std::u16string, uint32_t>* kinds,
              const HostFolder& parent, const HostEntry& entry, const fs::path& path,
              const std::string& prefix, std::vector<std::u16string>* where) {
    if (DeferInterrupts::Pending()) return kInterrupted;
    const std::string raw = prefix + entry.name;
    // One rule for every link: not followed unless -L asks for it.
    if (entry.link && !_follow) return Skip(path, "a symbolic link, not followed (-L follows links)");
    if (entry.kind == HostEntry::kMissing) return Skip(path, "a symbolic link to nothing");
    const bool folder = entry.kind == HostEntry::kFolder;
    const size_t marker = sizeof kContinued - 1;
    const bool continued =
        raw.size() > marker && raw.compare(raw.size() - marker, marker, kContinued) == 0;
    if (folder && continued) {
      // A long name that export wrote in pieces: it goes on in the one entry
      // of this folder.
      HostFolder sub;
      HRESULT rc = OpenFolder(parent, entry, path, &sub);
      if (rc != S_OK) return rc == S_FALSE ? S_OK : rc;
      std::vector<HostEntry> inner;
      rc = List(sub, path, &inner);
      if (rc != S_OK) return rc;
      if (inner.size() != 1) {
        Fail("import", path.string(), STG_E_INVALIDNAME,
             "a folder whose name ends in '\\-' continues a long name, and must hold one entry");
        return STG_E_INVALIDNAME;
      }
      return One(storage, kinds, sub, inner[0], path / inner[0].name,
                 raw.substr(0, raw.size() - marker), where);
    }
    std::u16string name;
    if (!UnescapeName(raw, true, &name)) {
      Fail("import", path.string(), STG_E_INVALIDNAME, "the file name stands for no element name");
      return STG_E_INVALIDNAME;
    }
    if (folder) {
      HostFolder sub;
      HRESULT rc = OpenFolder(parent, entry, path, &sub);
      if (rc != S_OK) return rc == S_FALSE ? S_OK : rc;
      if (std::find(_inside.begin(), _inside.end(), sub.Identity()) != _inside.end()) {
        return Skip(path, "a link to a folder it lies in");
      }
      where->push_back(name);
      rc = Storage(storage, kinds, name, sub, path, where);
      where->pop_back();
      return rc;
    }
    if (entry.kind != HostEntry::kRegular) return Skip(path, "not a plain file or folder");
    HostReader reader;
    HostProblem problem;
    HRESULT rc = S_OK;
    {
      InterruptibleWait wait;
      rc = reader.OpenIn(parent, entry.name, &problem, entry.link);
    }
    if (problem.interrupted || DeferInterrupts::Pending()) return kInterrupted;
    // A link to a file met without -L (swapped in since it was looked at),
    // or a file swapped for something else: left out as above.
    if (problem.link) return Skip(path, "a symbolic link, not followed (-L follows links)");
    if (problem.notPlain) return Skip(path, "not a plain file or folder");
    if (rc != S_OK) {
      Fail("read", path.string(), rc, problem.detail);
      return rc;
    }
    if (reader.Identity() == _docIdentity) return Skip(path, "it is the document imported into");
    uint64_t size = 0;
    // A file that cannot fit is refused before a byte of it is read.
    if (reader.Size(&size) && size > _room) {
      Fail("import", path.string(), STG_E_MEDIUMFULL, PastTheLimitDetail(_room).c_str());
      return STG_E_MEDIUMFULL;
    }
    where->push_back(name);
    rc = Stream(storage, kinds, name, path, &reader, where);
    where->pop_back();
    return rc;
  }

  HRESULT Storage(KELIStorage* storage, std::map<std::u16string, uint32_t>* kinds,
                  const std::u16string& name, const HostFolder& folder, const fs::path& path,
                  std::vector<std::u16string>* where) {
    const auto found = kinds->find(name);
    const bool there = found != kinds->end();
    if (there && found->second != STGTY_STORAGE) {
      Fail("import", Subject(_doc, *where), STG_E_FILEALREADYEXISTS,
           "a stream of that name is in the way");
      return STG_E_FILEALREADYEXISTS;
    }
    Ref<KELIStorage> sub;
    HRESULT rc =
        there ? storage->OpenStorage(name.c_str(), nullptr, WriteChildMode(), nullptr, 0, sub.out())
              : storage->CreateStorage(name.c_str(), WriteChildMode(), 0, 0, sub.out());
    if (rc != S_OK) {
      Fail("make", Subject(_doc, *where), rc);
      return rc;
    }
    (*kinds)[name] = STGTY_STORAGE;
    rc = Folder(sub.get(), folder, path, where);
    if (rc != S_OK) return rc;
    rc = sub->Commit(STGC_DEFAULT);
    if (rc != S_OK) {
      Fail("commit", Subject(_doc, *where), rc, WriteFailureDetail(rc));
      return rc;
    }
    ++_tally.storages;
    _progress->Add(1, 0);
    return S_OK;
  }

  HRESULT Stream(KELIStorage* storage, std::map<std::u16string, uint32_t>* kinds,
                 const std::u16string& name, const fs::path& path, HostReader* reader,
                 std::vector<std::u16string>* where) {
    const auto found = kinds->find(name);
    const bool there = found != kinds->end();
    if (there && found->second != STGTY_STREAM) {
      Fail("import", Subject(_doc, *where), STG_E_FILEALREADYEXISTS,
           "a storage of that name is in the way");
      return STG_E_FILEALREADYEXISTS;
    }
    HRESULT rc = there ? storage->DestroyElement(name.c_str()) : S_OK;
    if (rc != S_OK) {
      Fail("replace", Subject(_doc, *where), rc);
      return rc;
    }
    Ref<KELIFStream> stream;
    rc = storage->CreateStream(name.c_str(), WriteChildMode(), 0, 0, stream.out());
    if (rc != S_OK) {
      Fail("write", Subject(_doc, *where), rc);
      return rc;
    }
    (*kinds)[name] = STGTY_STREAM;
    HostProblem problem;
    HRESULT readFailed = S_OK;
    uint64_t total = 0;
    rc = WriteStreamInPieces(stream.get(), [&](char* buffer, size_t n, size_t* got) {
      {
        InterruptibleWait wait;
        readFailed = reader->Read(buffer, n, got, &problem);
      }
      if (readFailed != S_OK || DeferInterrupts::Pending()) return kAborted;
      total += *got;
      // A file that grew since it was looked at can still not pass.
      if (total > _room) {
        readFailed = STG_E_MEDIUMFULL;
        return kAborted;
      }
      _progress->Add(0, *got);
      return S_OK;
    });
    if (problem.interrupted || DeferInterrupts::Pending()) return kInterrupted;
    if (readFailed == STG_E_MEDIUMFULL) {
      Fail("import", path.string(), readFailed, PastTheLimitDetail(_room).c_str());
      return readFailed;
    }
    if (readFailed != S_OK) {
      Fail("read", path.string(), readFailed, problem.detail);
      return readFailed;
    }
    if (rc != S_OK) {
      Fail("write", Subject(_doc, *where), rc, WriteFailureDetail(rc));
      return rc;
    }
    ++_tally.streams;
    _tally.bytes += total;
    _room -= std::min<uint64_t>(_room, total);
    _progress->Add(1, 0);
    return S_OK;
  }

  HRESULT Skip(const fs::path& path, const char* why) {
    std::fprintf(stderr, "kelcf: skipping '%s': %s\n", path.string().c_str(), why);
    ++_tally.skipped;
    return S_OK;
  }

  std::string _doc;
  Progress* _progress;
  uint64_t _room;  // what the document can still take
  bool _follow;
  HostIdentity _docIdentity;
  std::vector<HostIdentity> _inside;
  Tally _tally;
};

// What export does with a file already there under a name it writes.
enum class Existing { kRefuse, kSkip, kReplace };

class Exporter {
 public:
  Exporter(const std::string& doc, Progress* progress, Existing existing)
      : _doc(doc), _progress(progress), _existing(existing) {}

  const Tally& Done() const { return _tally; }

  // Writes the children of `storage` into `folder`, which `dir` names in
  // messages.
  HRESULT Storage(KELIStorage* storage, const HostFolder& folder, const fs::path& dir,
                  std::vector<std::u16string>* where) {
    std::vector<Child> children;
    HRESULT rc = ListChildren(storage, &children);
    if (rc != S_OK) {
      Fail("list", Subject(_doc, *where), rc);
      return rc;
    }
    for (const Child& child : children) {
      where->push_back(child.name);
      rc = One(storage, child, folder, dir, where);
      where->pop_back();
      if (rc != S_OK) return rc;
    }
    return S_OK;
  }

 private:
  HRESULT One(KELIStorage* storage, const Child& child, const HostFolder& folder,
              const fs::path& dir, std::vector<std::u16string>* where) {
    if (DeferInterrupts::Pending()) return kInterrupted;
    // Every name can be written: under the escape where it cannot be a file
    // name as it is, and in folders that continue it where it is too long.
    const std::vector<std::string> pieces = HostNamePieces(child.name, folder.NameLimit());
    HRESULT rc = S_OK;
    HostProblem problem;
    std::vector<HostFolder> chain(pieces.size() - 1);
    const HostFolder* here = &folder;
    fs::path target = dir;
    for (size_t k = 0; k + 1 < pieces.size(); ++k) {
      target /= pieces[k];
      rc = here->MakeOrOpenSub(pieces[k], &chain[k], &problem);
      if (rc != S_OK) {
        Fail("write", target.string(), rc, problem.detail);
        return rc;
      }
      here = &chain[k];
    }
    const std::string& file = pieces.back();
    target /= file;
    if (child.type == STGTY_STORAGE) return StorageInto(storage, child, *here, file, target, where);
    return StreamInto(storage, child, *here, file, target, where);
  }

  // Writes the storage `child` of `storage` as the folder `file` of `here`,
  // which `target` names in messages.
  HRESULT StorageInto(KELIStorage* storage, const Child& child, const HostFolder& here,
                      const std::string& file, const fs::path& target,
                      std::vector<std::u16string>* where) {
    HostProblem problem;
    HostFolder made;
    HRESULT rc = here.MakeOrOpenSub(file, &made, &problem);
    if (rc != S_OK) {
      Fail("write", target.string(), rc, problem.detail);
      return rc;
    }
    Ref<KELIStorage> sub;
    rc = storage->OpenStorage(child.name.c_str(), nullptr, kReadChild, nullptr, 0, sub.out());
    if (rc != S_OK) {
      Fail("open", Subject(_doc, *where), rc);
      return rc;
    }
    rc = Storage(sub.get(), made, target, where);
    if (rc == S_OK) {
      ++_tally.storages;
      _progress->Add(1, 0);
    }
    return rc;
  }

  // Writes the stream `child` of `storage` as the new file `file` of `here`,
  // which `target` names in messages; a file already there is met as
  // _existing says.
  HRESULT StreamInto(KELIStorage* storage, const Child& child, const HostFolder& here,
                     const std::string& file, const fs::path& target,
                     std::vector<std::u16string>* where) {
    HostProblem problem;
    Ref<KELIFStream> stream;
    HRESULT rc = storage->OpenStream(child.name.c_str(), nullptr, kReadChild, 0, stream.out());
    if (rc != S_OK) {
      Fail("open", Subject(_doc, *where), rc);
      return rc;
    }
    WarnIfMoreThanTheDocument(stream.get(), _doc, Subject(_doc, *where));
    HostFile out;
    rc = here.MakeNewFile(file, &out, &problem);
    if (rc == STG_E_FILEALREADYEXISTS && !problem.link && _existing == Existing::kSkip) {
      // What an earlier run wrote is kept; a link in the way is skipped as
      // well, never followed.
      ++_tally.skipped;
      return S_OK;
    }
    if (rc == STG_E_FILEALREADYEXISTS && problem.link && _existing == Existing::kSkip) {
      std::fprintf(stderr, "kelcf: skipping '%s': %s\n", target.string().c_str(),
                   problem.detail);
      ++_tally.skipped;
      return S_OK;
    }
    bool replaced = false;
    if (rc == STG_E_FILEALREADYEXISTS && !problem.link && _existing == Existing::kReplace) {
      // Only a regular file is replaced; a link or a folder stays refused.
      rc = here.RemovePlainFile(file, &problem);
      if (rc == S_OK) rc = here.MakeNewFile(file, &out, &problem);
      replaced = rc == S_OK;
    }
    if (rc != S_OK) {
      Fail("write", target.string(), rc, problem.detail);
      return rc;
    }
    HRESULT writeRc = S_OK;
    uint64_t total = 0;
    rc = ReadStreamInPieces(stream.get(), [&](const char* bytes, size_t n) {
      writeRc = out.Write(bytes, n);
      if (writeRc != S_OK) return false;
      total += n;
      _progress->Add(0, n);
      return true;
    });
    const HRESULT closed = out.Close();
    if (writeRc == S_OK && rc == S_OK) writeRc = closed;
    if (rc != S_OK && writeRc == S_OK) {
      // The file made for it is removed: the files left are whole.
      here.RemoveFile(file);
      Fail("read", Subject(_doc, *where), rc);
      return rc;
    }
    if (writeRc != S_OK) {
      here.RemoveFile(file);
      Fail("write", target.string(), writeRc);
      return writeRc;
    }
    ++_tally.streams;
    if (replaced) ++_tally.replaced;
    _tally.bytes += total;
    _progress->Add(1, 0);
    return S_OK;
  }

  std::string _doc;
  Progress* _progress;
  Existing _existing;
  Tally _tally;
};

// The recursive copy carries names and bytes only. The class ids of storages
// (the one thing of an element's record beyond them that a host can set
// here) are carried over by the tool itself: read from the source, then set
// on the copy before it is saved.
struct ClassMark {
  std::vector<std::u16string> path;  // from the root; empty for the root
  CLSID clsid;
};

bool IsNullClass(const CLSID& id) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&id);
  return std::all_of(p, p + sizeof id, [](uint8_t b) { return b == 0; });
}

HRESULT CollectClasses(KELIStorage* storage, std::vector<std::u16string>* where,
                       std::vector<ClassMark>* marks) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  HRESULT rc = storage->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  if (!IsNullClass(stat.clsid)) marks->push_back({*where, stat.clsid});
  std::vector<Child> children;
  rc = ListChildren(storage, &children);
  for (size_t i = 0; rc == S_OK && i < children.size(); ++i) {
    if (children[i].type != STGTY_STORAGE) continue;
    Ref<KELIStorage> sub;
    rc = storage->OpenStorage(children[i].name.c_str(), nullptr, kReadChild, nullptr, 0, sub.out());
    if (rc != S_OK) break;
    where->push_back(children[i].name);
    rc = CollectClasses(sub.get(), where, marks);
    where->pop_back();
  }
  return rc;
}

// Sets each class id on the storage of its path below `root`, committing the
// storages on the way (children are opened with `mode`); the root itself is
// left for the caller to commit.
HRESULT ApplyClasses(KELIStorage* root, const std::vector<ClassMark>& marks, uint32_t mode) {
  for (const ClassMark& mark : marks) {
    std::vector<Ref<KELIStorage>> chain;
    KELIStorage* here = root;
    HRESULT rc = S_OK;
    for (const std::u16string& name : mark.path) {
      Ref<KELIStorage> next;
      rc = here->OpenStorage(name.c_str(), nullptr, mode, nullptr, 0, next.out());
      if (rc != S_OK) return rc;
      here = next.get();
      chain.push_back(std::move(next));
    }
    rc = here->SetClass(mark.clsid);
    for (auto it = chain.rbegin(); rc == S_OK && it != chain.rend(); ++it) {
      rc = (*it)->Commit(STGC_DEFAULT);
    }
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::path(path), error);
}

}  // namespace

int CmdImport(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("import", args, "L", &flags, &ops)) return kExitUsage;
  if (ops.size() != 2) return UsageError("import", "import needs DOC and DIR");
  const std::string& doc = ops[0];
  std::error_code error;
  if (!fs::is_directory(fs::path(ops[1]), error)) {
    return Fail("read", ops[1], STG_E_PATHNOTFOUND, "no such folder");
  }
  // An interrupt stops the import between two files, and takes effect once
  // the document is as it was (a document the import made is gone again).
  DeferInterrupts hold;
  // A new document is made empty first, so that the import itself is one
  // transaction whatever the document was before.
  const bool created = !Exists(doc);
  if (created && CreateDocument(doc) != S_OK) return kExitFailure;
  Ref<KELIStorage> root;
  KELNmdContainerInfo info;
  if (OpenDocumentAndLook(doc, kWriteRoot, &root, &info) != S_OK) {
    if (created) std::remove(doc.c_str());
    return kExitFailure;
  }
  HRESULT rc = S_OK;
  Tally done;
  {
    Progress progress("importing into " + doc);
    Importer importer(doc, &progress, RoomLeft(info), flags.find('L') != std::string::npos);
    std::vector<std::u16string> where;
    HostFolder top;
    HostProblem problem;
    rc = top.Open(ops[1], &problem);
    if (rc != S_OK) {
      Fail("read", ops[1], rc, problem.detail);
    } else {
      rc = importer.Folder(root.get(), top, fs::path(ops[1]), &where);
    }
    if (rc == S_OK && DeferInterrupts::Pending()) rc = kInterrupted;
    if (rc == S_OK) {
      rc = root->Commit(STGC_DEFAULT);
      if (rc != S_OK) Fail("commit", doc, rc, WriteFailureDetail(rc));
    }
    done = importer.Done();
  }
  root.Reset();
  if (rc != S_OK) {
    if (created) std::remove(doc.c_str());
    return rc == kInterrupted ? Interrupted("import", doc, ChangesInPlace() && !created) : kExitFailure;
  }
  std::printf("imported %s (%s) and %s into '%s'%s\n",
              Plural(done.streams, "file", "files").c_str(),
              Plural(done.bytes, "byte", "bytes").c_str(),
              Plural(done.storages, "folder", "folders").c_str(), doc.c_str(),
              done.skipped == 0 ? "" : ("; skipped " + std::to_string(done.skipped)).c_str());
  return kExitOk;
}

int CmdExport(const Args& args) {
  std::string flags;
  Args ops;
  std::vector<std::string> longs;
  if (!ParseFlags("export", args, "", &flags, &ops, {"skip-existing", "force"}, &longs)) {
    return kExitUsage;
  }
  if (ops.size() != 2) return UsageError("export", "export needs DOC and DIR");
  const bool skip = std::find(longs.begin(), longs.end(), "skip-existing") != longs.end();
  const bool force = std::find(longs.begin(), longs.end(), "force") != longs.end();
  if (skip && force) return UsageError("export", "--skip-existing and --force exclude each other");
  const std::string& doc = ops[0];
  // An interrupt stops the export between two files, never inside one.
  DeferInterrupts hold;
  Ref<KELIStorage> root;
  if (OpenDocument(doc, kReadRoot, &root) != S_OK) return kExitFailure;
  std::error_code error;
  fs::create_directories(fs::path(ops[1]), error);
  if (error || !fs::is_directory(fs::path(ops[1]), error)) {
    return Fail("write", ops[1], error ? FromErrorCode(error) : STG_E_PATHNOTFOUND);
  }
  // The folder is opened once; what is written below it is reached from it
  // by name, one level at a time, never by a path through what others may
  // have put there.
  HostFolder top;
  HostProblem problem;
  HRESULT rc = top.Open(ops[1], &problem);
  if (rc != S_OK) return Fail("write", ops[1], rc, problem.detail);
  Tally done;
  {
    Progress progress("exporting " + doc);
    Exporter exporter(doc, &progress,
                      skip ? Existing::kSkip : force ? Existing::kReplace : Existing::kRefuse);
    std::vector<std::u16string> where;
    rc = exporter.Storage(root.get(), top, fs::path(ops[1]), &where);
    done = exporter.Done();
  }
  if (rc == kInterrupted) {
    std::fprintf(stderr, "kelcf: export: interrupted; the files written so far are whole\n");
  }
  if (rc != S_OK) return kExitFailure;
  std::string tail;
  if (done.skipped != 0) tail += "; skipped " + std::to_string(done.skipped) + " already there";
  if (done.replaced != 0) tail += "; replaced " + std::to_string(done.replaced);
  std::printf("exported %s (%s) and %s to '%s'%s\n",
              Plural(done.streams, "stream", "streams").c_str(),
              Plural(done.bytes, "byte", "bytes").c_str(),
              Plural(done.storages, "storage", "storages").c_str(), ops[1].c_str(), tail.c_str());
  return kExitOk;
}

int CmdCopy(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("copy", args, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 2) return UsageError("copy", "copy needs SRC and DST");
  const std::string& from = ops[0];
  const std::string& to = ops[1];
  std::error_code error;
  if (Exists(to) && fs::equivalent(fs::path(from), fs::path(to), error)) {
    return UsageError("copy", "SRC and DST are the same document");
  }
  // An interrupt takes effect once DST is as it was (gone again when the copy
  // made it): the copy itself runs whole, and is then not saved.
  DeferInterrupts hold;
  Ref<KELIStorage> source;
  if (OpenDocument(from, kReadRoot, &source) != S_OK) return kExitFailure;
  // Like every change, the copy is one transaction on DST, made empty first
  // when missing, and committed once at the end.
  const bool created = !Exists(to);
  if (created && CreateDocument(to) != S_OK) return kExitFailure;
  Ref<KELIStorage> target;
  if (OpenDocument(to, kWriteRoot, &target) != S_OK) {
    if (created) std::remove(to.c_str());
    return kExitFailure;
  }
  HRESULT rc = S_OK;
  {
    Progress progress("copying " + from + " to " + to);
    // The wrappers' recursive copy, on roots over the storages held here;
    // each wrapper takes a reference of its own.
    KELNmdStorage* sourceRoot = nullptr;
    KELNmdStorage* targetRoot = nullptr;
    rc = KELNmdStorage::OpenRootStg(source.get(), sourceRoot);
    if (rc == S_OK) rc = KELNmdStorage::OpenRootStg(target.get(), targetRoot);
    if (rc == S_OK) rc = sourceRoot->CopyTo(0, nullptr, nullptr, targetRoot);
    if (sourceRoot != nullptr) sourceRoot->Close(0);
    if (targetRoot != nullptr) targetRoot->Close(0);
    std::vector<ClassMark> classes;
    std::vector<std::u16string> where;
    if (rc == S_OK) rc = CollectClasses(source.get(), &where, &classes);
    if (rc == S_OK) rc = ApplyClasses(target.get(), classes, WriteChildMode());
    if (rc == S_OK && DeferInterrupts::Pending()) {
      rc = kInterrupted;
    } else if (rc != S_OK) {
      Fail("copy into", to, rc, WriteFailureDetail(rc));
    } else {
      rc = target->Commit(STGC_DEFAULT);
      if (rc != S_OK) Fail("commit", to, rc, WriteFailureDetail(rc));
    }
  }
  target.Reset();
  if (rc != S_OK) {
    if (created) std::remove(to.c_str());
    return rc == kInterrupted ? Interrupted("copy", to, ChangesInPlace() && !created)
                              : kExitFailure;
  }
  return kExitOk;
}

int CmdCompact(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("compact", args, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 1) return UsageError("compact", "compact needs DOC");
  const std::string& doc = ops[0];
  std::vector<ClassMark> classes;
  {
    // Only an existing document is compacted; the open names what is wrong.
    Ref<KELIStorage> probe;
    if (OpenDocument(doc, kReadRoot, &probe) != S_OK) return kExitFailure;
    std::vector<std::u16string> where;
    HRESULT rc = CollectClasses(probe.get(), &where, &classes);
    if (rc != S_OK) return Fail("read", doc, rc);
  }
  std::u16string wide;
  if (!DocumentPath(doc, &wide)) return kExitFailure;
  std::error_code error;
  const uintmax_t before = fs::file_size(fs::path(doc), error);
  HRESULT rc = S_OK;
  {
    // While the safe save runs the document waits under a backup name: an
    // interrupt now would leave it there, so it waits for the end.
    DeferInterrupts hold;
    Progress progress("compacting " + doc);
    KELNmdStorage* root = nullptr;
    // Direct and writable with copy: the safe save writes the whole document
    // anew beside it, and Close puts the new file in place.
    bool inUse = false;
    rc = RetryWhileInUse(
        doc, kWriteRootDirect,
        [&]() { return KELNmdStorage::OpenRootStg(wide.c_str(), kWriteRootDirect, root, 1); },
        &inUse);
    if (rc == STG_E_INVALIDNAME) {
      // The safe save goes by path, and paths open only under plain names.
      return Fail("compact", doc, rc,
                  "the safe save takes file names of printable ASCII only; rename the file first");
    }
    if (rc != S_OK) return Fail("open", doc, rc, inUse ? InUseDetail().c_str() : nullptr);
    rc = ApplyClasses(root->GetPtrToStgInf(), classes, kWriteRootDirect);
    if (rc != S_OK) {
      root->Close(1);  // the old document comes back
      return Fail("compact", doc, rc);
    }
    rc = root->Close(0);
  }
  if (rc != S_OK) return Fail("compact", doc, rc);
  const uintmax_t after = fs::file_size(fs::path(doc), error);
  std::printf("%s: %llu bytes before, %llu bytes after\n", doc.c_str(),
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  return kExitOk;
}

}  // namespace kelcf
