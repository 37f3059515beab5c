// Commands that only look: ls, cat, info, check.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/compound_files.h"
#include "tools/kelcf/documents.h"
#include "tools/kelcf/element_paths.h"
#include "tools/kelcf/elements.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/names.h"
#include "tools/kelcf/progress.h"
#include "tools/kelcf/ref.h"
#include "tools/kelcf/stream_pieces.h"
#include "tools/kelcf/text.h"

namespace kelcf {

namespace {

// A child as listed: its path below the listed storage, as text.
struct Listed : Child {
  // Names are escaped and joined with "/", without the trailing slash that Print adds for
  // storages.
  std::string shown;
};

// Compares the raw bytes, so an id counts as unset only when all of them are zero; the long
// listing then shows "-" in its place.
bool IsZero(const GUID& id) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&id);
  return std::all_of(p, p + sizeof id, [](uint8_t b) { return b == 0; });
}

// Lists `storage` into *out, descending into storages when `recursive`;
// `prefix` is the text of the path to it ("" or "a/b/").
HRESULT Collect(KELIStorage* storage, const std::string& prefix, bool recursive,
                const std::string& doc, std::vector<std::u16string>* where,
                std::vector<Listed>* out) {
  std::vector<Child> children;
  HRESULT rc = ListChildren(storage, &children);
  if (rc != S_OK) {
    Fail("list", Subject(doc, *where), rc);
    return rc;
  }
  for (const Child& child : children) {
    Listed item;
    // Assigns only the Child part of the item; shown is filled in on the next line.
    static_cast<Child&>(item) = child;
    item.shown = prefix + EscapeName(child.name);
    // Added before descending, so a storage comes directly ahead of its own contents: "a", "a/x",
    // "a/y", then "b".
    out->push_back(item);
    if (!recursive || child.type != STGTY_STORAGE) continue;
    Ref<KELIStorage> sub;
    where->push_back(child.name);
    rc = storage->OpenStorage(child.name.c_str(), nullptr, kReadChild, nullptr, 0, sub.out());
    if (rc != S_OK) {
      Fail("open", Subject(doc, *where), rc);
      return rc;
    }
    // The prefix grows with the text shown, while where grows with the raw names. The first labels
    // the output and the second builds error messages, so both must follow the same descent.
    rc = Collect(sub.get(), item.shown + "/", true, doc, where, out);
    where->pop_back();
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

void Print(const std::vector<Listed>& items, bool longForm) {
  if (!longForm) {
    for (const Listed& item : items) {
      std::printf("%s%s\n", item.shown.c_str(), item.type == STGTY_STORAGE ? "/" : "");
    }
    return;
  }
  struct Row {
    std::string kind, size, clsid, created, modified, name;
  };
  std::vector<Row> rows;
  // Widths cover the five columns before the name. The name is printed last and needs no padding,
  // so a long one does not widen the table.
  size_t w[5] = {0, 0, 0, 0, 0};
  for (const Listed& item : items) {
    Row r;
    r.kind = item.type == STGTY_STORAGE ? "storage" : item.type == STGTY_STREAM ? "stream" : "?";
    // Only streams have a size to show; "-" keeps the column filled for everything else.
    r.size = item.type == STGTY_STREAM ? std::to_string(item.size) : "-";
    r.clsid = IsZero(item.clsid) ? "-" : FormatGuid(item.clsid);
    r.created = FormatTime(item.ctime);
    r.modified = FormatTime(item.mtime);
    r.name = item.shown + (item.type == STGTY_STORAGE ? "/" : "");
    w[0] = std::max(w[0], r.kind.size());
    w[1] = std::max(w[1], r.size.size());
    w[2] = std::max(w[2], r.clsid.size());
    w[3] = std::max(w[3], r.created.size());
    w[4] = std::max(w[4], r.modified.size());
    rows.push_back(r);
  }
  for (const Row& r : rows) {
    // A "*" width takes an int argument, hence the casts from size_t. Sizes lack the "-" flag and
    // so are aligned to the right, while the other columns are aligned to the left.
    std::printf("%-*s  %*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), r.kind.c_str(),
                static_cast<int>(w[1]), r.size.c_str(), static_cast<int>(w[2]), r.clsid.c_str(),
                static_cast<int>(w[3]), r.created.c_str(), static_cast<int>(w[4]),
                r.modified.c_str(), r.name.c_str());
  }
}

// Faults are counted as they are printed, so that the summary says how many.
struct Tally {
  std::string doc;
  unsigned count;
};

void KEL_CALL PrintFault(void* context, const KELNmdContainerFault* fault) {
  // The context is the Tally that CmdCheck passes along with this callback, so its type must match
  // the one given there.
  Tally* tally = static_cast<Tally*>(context);
  ++tally->count;
  std::printf("%s: fault: %s\n", tally->doc.c_str(), fault->message);
}

// "1 storage", "2 storages".
std::string Count(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string Position(uint32_t offset, uint32_t length) {
  // An offset with all bits set, or zero for both values, means there is no block. Offset 0 with a
  // length of 64 is still printed as a position.
  if (offset == 0xFFFFFFFFu || (offset == 0 && length == 0)) return "none";
  return "offset " + std::to_string(offset) + ", length " + std::to_string(length);
}

// Free room counts the tail past the last byte in use as one more run.
uint64_t FreeRunsWithTail(const KELNmdContainerInfo& info) {
  // With 2 free runs and 100 tail bytes this gives 3. Callers that print a byte total must add
  // tailBytes as well, or the two figures would disagree.
  return info.freeRuns + (info.tailBytes != 0 ? 1 : 0);
}

}  // namespace

int CmdLs(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("ls", args, "lR", &flags, &ops)) return kExitUsage;
  if (ops.empty() || ops.size() > 2) return UsageError("ls", "ls needs DOC and at most one PATH");
  const std::string& doc = ops[0];
  std::vector<std::u16string> parts;
  if (!SplitElementPath(ops.size() > 1 ? ops[1] : "/", &parts)) {
    // Reading ops[1] is sound here because the default "/" splits without error, so this branch is
    // reached only when a path was given.
    return UsageError("ls", "bad element path '" + ops[1] + "'");
  }
  const bool longForm = flags.find('l') != std::string::npos;
  const bool recursive = flags.find('R') != std::string::npos;
  Ref<KELIStorage> root;
  if (OpenDocument(doc, kReadRoot, &root) != S_OK) return kExitFailure;

  std::vector<Listed> items;
  StorageChain chain(root.get());
  // The last name is kept out of the walk because it may be a stream, which Walk refuses. For /a/b
  // the parents are just "a". The test for an empty list avoids stepping back from the end of an
  // empty vector.
  std::vector<std::u16string> parents(parts.begin(), parts.empty() ? parts.end() : parts.end() - 1);
  // Walk has already reported the failure, so only the exit status is left to return.
  if (chain.Walk(doc, parents, kReadChild, false) != S_OK) return kExitFailure;
  Ref<KELIStorage> listed;
  // With an empty path nothing was walked, so this is the root itself.
  KELIStorage* target = chain.Last();
  if (!parts.empty()) {
    STATSTG stat;
    HRESULT rc = FindChild(chain.Last(), parts.back(), &stat);
    if (rc != S_OK) return Fail("open", Subject(doc, parts), rc);
    if (stat.type != STGTY_STORAGE) {
      // A stream is listed alone, as ls lists a file.
      Listed item;
      static_cast<Child&>(item) = {parts.back(), stat.type, stat.cbSize.QuadPart, stat.clsid,
                                   stat.ctime, stat.mtime};
      item.shown = EscapeName(parts.back());
      items.push_back(item);
      Print(items, longForm);
      return kExitOk;
    }
    rc = chain.Last()->OpenStorage(parts.back().c_str(), nullptr, kReadChild, nullptr, 0,
                                   listed.out());
    if (rc != S_OK) return Fail("open", Subject(doc, parts), rc);
    // The pointer is borrowed from listed, which is declared outside this block so that the
    // storage stays open while Collect uses it.
    target = listed.get();
  }
  // Messages need the full path from the root, so where starts with the requested parts, while the
  // empty prefix makes the printed names relative to the listed storage.
  std::vector<std::u16string> where = parts;
  if (Collect(target, "", recursive, doc, &where, &items) != S_OK) return kExitFailure;
  Print(items, longForm);
  return kExitOk;
}

int CmdCat(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("cat", args, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 2) return UsageError("cat", "cat needs DOC and PATH");
  const std::string& doc = ops[0];
  std::vector<std::u16string> parts;
  if (!SplitElementPath(ops[1], &parts))
    return UsageError("cat", "bad element path '" + ops[1] + "'");
  // The root has no last name, so it must be turned away before parts.end() - 1 and parts.back()
  // are used below.
  if (parts.empty())
    return Fail("read", Subject(doc, parts), STG_E_INVALIDFUNCTION,
                "it is a storage, not a stream");
  Ref<KELIStorage> root;
  if (OpenDocument(doc, kReadRoot, &root) != S_OK) return kExitFailure;
  StorageChain chain(root.get());
  std::vector<std::u16string> parents(parts.begin(), parts.end() - 1);
  if (chain.Walk(doc, parents, kReadChild, false) != S_OK) return kExitFailure;
  STATSTG stat;
  HRESULT rc = FindChild(chain.Last(), parts.back(), &stat);
  if (rc != S_OK) return Fail("open", Subject(doc, parts), rc);
  // Checked by type before opening, so that naming a storage gives a clear message rather than
  // whatever code OpenStream would return.
  if (stat.type != STGTY_STREAM) {
    return Fail("read", Subject(doc, parts), STG_E_INVALIDFUNCTION,
                "it is a storage, not a stream");
  }
  Ref<KELIFStream> stream;
  rc = chain.Last()->OpenStream(parts.back().c_str(), nullptr, kReadChild, 0, stream.out());
  if (rc != S_OK) return Fail("open", Subject(doc, parts), rc);
  WarnIfMoreThanTheDocument(stream.get(), doc, Subject(doc, parts));
  // The first kHoldBytes are held back until read: a stream no longer than
  // that writes nothing when a read fails. A longer one goes out as it is
  // read, so that memory stays bounded; a read that fails after bytes went
  // out says how many did.
  constexpr size_t kHoldBytes = 4 * kPieceBytes;
  std::string held;
  held.reserve(kHoldBytes);
  bool flowing = false;
  bool outFailed = false;
  uint64_t out = 0;
  // Once a write has failed, outFailed stays set. The count then includes bytes that did not get
  // out, but it is not used in that case, because the write failure is reported first.
  auto emit = [&](const char* bytes, size_t n) {
    if (std::fwrite(bytes, 1, n, stdout) != n) outFailed = true;
    out += n;
    return !outFailed;
  };
  {
    Progress progress("writing " + Subject(doc, parts));
    // Pieces collect in held until it reaches kHoldBytes; the piece that reaches the limit sends
    // out everything held, and later pieces bypass the buffer. A false return tells the reader
    // that output failed.
    rc = ReadStreamInPieces(stream.get(), [&](const char* bytes, size_t n) {
      progress.Add(0, n);
      if (flowing) return emit(bytes, n);
      held.append(bytes, n);
      if (held.size() < kHoldBytes) return true;
      flowing = true;
      const bool ok = emit(held.data(), held.size());
      // Swapping with a temporary releases the buffer's memory, which clear() would normally keep
      // for the rest of a long stream.
      std::string().swap(held);
      return ok;
    });
  }
  // A stream that stayed below the limit is written only now, after its last byte was read. If the
  // read failed, the held bytes are dropped and out stays 0.
  if (rc == S_OK && !flowing) emit(held.data(), held.size());
  // Tested before rc, since a failed write also cuts the read short and is the real cause. The
  // flush brings out errors that buffering had hidden from fwrite.
  if (outFailed || std::fflush(stdout) != 0) {
    return Fail("write", "standard output", STG_E_WRITEFAULT);
  }
  // Nothing went out, so the plain message is enough; the one below must warn that standard output
  // already holds part of the stream.
  if (rc != S_OK && out == 0) return Fail("read", Subject(doc, parts), rc);
  if (rc != S_OK) {
    const std::string detail = std::string(CodeMeaning(rc)) + "; the output is incomplete: " +
                               std::to_string(out) + " bytes went out before the failure";
    return Fail("read", Subject(doc, parts), rc, detail.c_str());
  }
  return kExitOk;
}

int CmdInfo(const Args& args) {
  std::string flags;
  Args ops;
  if (!ParseFlags("info", args, "", &flags, &ops)) return kExitUsage;
  if (ops.size() != 1) return UsageError("info", "info needs DOC");
  const std::string& doc = ops[0];
  Ref<KELILockBytes> bytes;
  // Works on the bytes rather than an opened storage, so a document whose catalogue block cannot
  // be read still gets its envelope described.
  if (OpenDocumentBytes(doc, kReadRoot, false, &bytes) != S_OK) return kExitFailure;
  if (IsCompoundFile(bytes.get())) return ShowCompoundFileInfo(doc, bytes.get());
  KELNmdContainerInfo info;
  HRESULT rc = KELNmdInspectContainer(bytes.get(), &info);
  // Gives up here only when no envelope was recognised. Otherwise rc is kept, the known facts are
  // printed, and the failure is reported once the catalogue position has been shown.
  if (rc != S_OK && info.envelope[0] == '\0') return Fail("inspect", doc, rc);
  std::printf("document         %s\n", doc.c_str());
  std::printf("file size        %llu bytes\n", static_cast<unsigned long long>(info.byteArraySize));
  std::printf("envelope         %s\n", info.envelope);
  // The seventh character of the envelope text selects the layout: '2' has stored positions to
  // print, and other recognised envelopes find their block through the trailer.
  if (info.envelope[6] == '2') {
    // The two positions the envelope holds: the block it names now, and the
    // one it named before the last save.
    std::printf("  current block  %s\n", Position(info.blockOffset, info.blockLength).c_str());
    std::printf("  before switch  %s\n",
                Position(info.previousOffset, info.previousLength).c_str());
  } else if (info.envelope[0] != '\0') {
    std::printf("  current block  found by its trailer at the end of the file\n");
  }
  if (info.neverCommitted != 0) {
    std::printf("catalogue block  none: never committed, opens as an empty document\n");
  } else {
    std::printf("catalogue block  %s\n", Position(info.blockOffset, info.blockLength).c_str());
    // The counts that follow depend on the catalogue, so the report ends at its position when the
    // inspection failed.
    if (rc != S_OK) {
      return Fail("inspect", doc, rc,
                  "the catalogue block cannot be read in full (try 'kelcf check')");
    }
    std::printf("  replaced block %s\n",
                Position(info.oldBlockOffset, info.oldBlockLength).c_str());
    std::printf("header           entryCount %u, lastId %u, streamBytes %u, end %u\n",
                info.entryCount, info.lastId, info.streamBytes, info.end);
  }
  std::printf("elements         %u (%s, %s)\n", info.elementCount,
              Count(info.storageCount, "storage").c_str(),
              Count(info.streamCount, "stream").c_str());
  std::printf("stream bytes     %llu\n", static_cast<unsigned long long>(info.streamBytesTotal));
  std::printf("free space       %s, %llu bytes\n", Count(FreeRunsWithTail(info), "run").c_str(),
              static_cast<unsigned long long>(info.freeBytes + info.tailBytes));
  if (info.tailBytes != 0) {
    // Written by changes never committed; the document does not need it.
    std::printf(
        "  unused tail    %llu bytes from offset %llu, given back when next opened for "
        "writing\n",
        static_cast<unsigned long long>(info.tailBytes),
        static_cast<unsigned long long>(info.reach));
  }
  return kExitOk;
}

namespace {

// Reads every stream below `storage` to its end; each that cannot be is a
// fault, printed and counted. *streams and *bytes count what was read.
HRESULT ReadEveryStream(KELIStorage* storage, std::vector<std::u16string>* where, Tally* tally,
                        uint64_t* streams, uint64_t* bytes) {
  std::vector<Child> children;
  HRESULT rc = ListChildren(storage, &children);
  if (rc != S_OK) {
    ++tally->count;
    std::printf("%s: fault: storage '%s' cannot be listed: %s\n", tally->doc.c_str(),
                JoinElementPath(*where).c_str(), CodeName(rc));
    // Success is returned on purpose: the fault is in the tally, and the caller goes on with the
    // next sibling. One damaged storage therefore does not hide faults elsewhere.
    return S_OK;
  }
  for (const Child& child : children) {
    where->push_back(child.name);
    if (child.type == STGTY_STORAGE) {
      Ref<KELIStorage> sub;
      rc = storage->OpenStorage(child.name.c_str(), nullptr, kReadChild, nullptr, 0, sub.out());
      if (rc == S_OK) {
        // The result can be ignored because this function returns S_OK on both of its paths;
        // faults travel through tally.
        ReadEveryStream(sub.get(), where, tally, streams, bytes);
      } else {
        ++tally->count;
        std::printf("%s: fault: storage '%s' cannot be opened: %s\n", tally->doc.c_str(),
                    JoinElementPath(*where).c_str(), CodeName(rc));
      }
    } else {
      Ref<KELIFStream> stream;
      rc = storage->OpenStream(child.name.c_str(), nullptr, kReadChild, 0, stream.out());
      uint64_t got = 0;
      if (rc == S_OK) {
        // The data is thrown away and only its length added up. Returning true each time keeps the
        // read going to the end or to the first error.
        rc = ReadStreamInPieces(stream.get(), [&](const char*, size_t n) {
          got += n;
          return true;
        });
      }
      *bytes += got;
      // Only a stream read to its end counts here, although the bytes of a partial read were
      // already added above.
      if (rc == S_OK) {
        ++*streams;
      } else {
        ++tally->count;
        std::printf("%s: fault: stream '%s' cannot be read to its end (%llu of %llu bytes): %s\n",
                    tally->doc.c_str(), JoinElementPath(*where).c_str(),
                    static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(child.size), CodeName(rc));
      }
    }
    where->pop_back();
  }
  return S_OK;
}

}  // namespace

int CmdCheck(const Args& args) {
  std::string flags;
  Args ops;
  std::vector<std::string> longs;
  if (!ParseFlags("check", args, "", &flags, &ops, {"read"}, &longs)) return kExitUsage;
  if (ops.size() != 1) return UsageError("check", "check needs DOC");
  const bool readAll = !longs.empty();
  std::string doc = ops[0];
  Ref<KELILockBytes> bytes;
  if (OpenDocumentBytes(doc, kReadRoot, false, &bytes) != S_OK) return kExitFailure;
  // One tally gathers faults from the structure check and from reading the streams, so the verdict
  // at the end covers both.
  Tally tally{doc, 0};
  const bool compound = IsCompoundFile(bytes.get());
  unsigned notes = 0;
  if (compound) {
    if (CheckCompoundFile(doc, bytes.get(), &tally.count, &notes) != S_OK) return kExitFailure;
  } else {
    const HRESULT rc = KELNmdVerifyContainer(bytes.get(), PrintFault, &tally);
    // Faults found in the document arrive through PrintFault. This branch is for a check that
    // could not be carried out, and a success code other than S_OK passes it.
    if (KEL_FAILED(rc)) return Fail("check", doc, rc);
  }
  uint64_t streams = 0;
  uint64_t streamBytes = 0;
  // Runs even when faults were already counted, so a single call reports structural damage as well
  // as the streams it affects.
  if (readAll) {
    Ref<KELIStorage> root;
    const HRESULT opened =
        KELNmdOpenOnILockBytes(bytes.get(), nullptr, kReadRoot, nullptr, 0, root.out());
    if (opened == S_OK) {
      std::vector<std::u16string> where;
      ReadEveryStream(root.get(), &where, &tally, &streams, &streamBytes);
    } else {
      // Failing to open is counted as a fault rather than ending the command, so the summary is
      // still printed.
      ++tally.count;
      std::printf("%s: fault: the document cannot be opened to read its streams: %s\n",
                  doc.c_str(), CodeName(opened));
    }
  }
  if (tally.count == 0 && compound) {
    PrintCompoundFileSound(doc, bytes.get(), notes,
                           readAll ? "; " + Count(streams, "stream") + " read to the end" : "");
    return kExitOk;
  }
  if (tally.count == 0) {
    KELNmdContainerInfo info;
    KELNmdInspectContainer(bytes.get(), &info);
    std::string tail;
    if (info.tailBytes != 0) {
      tail = " (" + std::to_string(info.tailBytes) + " bytes at the end never committed)";
    }
    std::string read;
    if (readAll) read = "; " + Count(streams, "stream") + " read to the end";
    std::printf("%s: ok: %s%s, %llu stream bytes, %s%s; no faults%s\n", doc.c_str(),
                info.neverCommitted != 0 ? "never committed, opens empty, " : "",
                Count(info.elementCount, "element").c_str(),
                static_cast<unsigned long long>(info.streamBytesTotal),
                Count(FreeRunsWithTail(info), "free run").c_str(), tail.c_str(), read.c_str());
    return kExitOk;
  }
  // Any fault gives the failure status, so a script can rely on the exit code without reading the
  // text.
  std::printf("%s: %u fault%s found\n", doc.c_str(), tally.count, tally.count == 1 ? "" : "s");
  return kExitFailure;
}

}  // namespace kelcf
