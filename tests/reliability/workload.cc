/*
 * Runs a fixed script of document edits against a byte array and steps a model tree alongside it,
 * so that the bytes left by a failure at any point can be compared with the tree they should hold.
 * The constructor builds the script as steps, each pairing a function that edits the real document
 * with one that edits the model. Run plays them in order, takes the model as the expected tree
 * once a commit succeeds or its envelope has moved, and stops at the first failure; after a failed
 * commit GoOn plays a second script on the same open document. Steps rely on names and open
 * pointers that earlier ones left behind, so their order matters. CheckMedium then judges the
 * bytes against the returned Outcome.
 */
#include "tests/reliability/workload.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "kelsyscompfile/functions.h"

namespace kel {
namespace test {

namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
// A storage opened in transacted mode keeps its changes to itself until its own Commit, so steps
// that use this mode on `t` must end with t->Commit.
constexpr uint32_t kRWT = kRW | STGM_TRANSACTED;
constexpr CLSID kClsRoot = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CLSID kClsDocs = {0xD0C5D0C5, 0x0001, 0x0002, {9, 8, 7, 6, 5, 4, 3, 2}};
constexpr CLSID kClsDeeper = {0xDEE9E900, 0xABCD, 0xEF01, {0xFF, 0, 0xFF, 0, 1, 1, 1, 1}};
constexpr CLSID kClsDeep = {0x0DEE9000, 0x1234, 0x5678, {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 7}};
// Stands in the model for a storage whose class was never set, and for what ClearClassIds leaves.
constexpr CLSID kClsNull = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

}  // namespace

// Creates the stream and fills it in one write. Empty data stops after the creation, with neither
// a write nor a stream commit. A short write that still answers S_OK is turned into
// STG_E_WRITEFAULT, so callers need to look only at the result code.
HRESULT PutStream(KELIStorage* stg, const KELCHAR* name, const std::string& data, uint32_t mode) {
  Ref<KELIFStream> s;
  HRESULT rc = stg->CreateStream(name, mode, 0, 0, s.out());
  if (rc != S_OK) return rc;
  if (data.empty()) return S_OK;
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (rc == S_OK && written != data.size()) rc = STG_E_WRITEFAULT;
  if (rc == S_OK) rc = s->Commit(0);
  return rc;
}

// Replaces the content of an existing stream.
HRESULT RewriteStream(KELIStorage* stg, const KELCHAR* name, const std::string& data,
                      uint32_t mode) {
  // No size is set before the write, so the new data should be at least as long as the old. The
  // steps keep to this: `a` grows from 700 to 1200 bytes, `inside` from 600 to 1100 and later
  // 1500, and `newer` stays at 2048.
  Ref<KELIFStream> s;
  HRESULT rc = stg->OpenStream(name, nullptr, mode, 0, s.out());
  if (rc != S_OK) return rc;
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (rc == S_OK && written != data.size()) rc = STG_E_WRITEFAULT;
  if (rc == S_OK) rc = s->Commit(0);
  return rc;
}

// Reads the stream to its end and writes from there. The loop ends on a read that answers S_OK
// with a count of 0; any other result code is returned before anything is written. For `top`, 1500
// bytes follow the first 5000, which makes 6500. Unlike PutStream, it does not commit the stream.
HRESULT AppendStream(KELIStorage* stg, const KELCHAR* name, const std::string& data) {
  Ref<KELIFStream> s;
  HRESULT rc = stg->OpenStream(name, nullptr, kRW, 0, s.out());
  if (rc != S_OK) return rc;
  // Streams have no seek: reading moves the position to the end.
  char buffer[4096];
  uint32_t read = 0;
  do {
    rc = s->Read(buffer, sizeof buffer, &read);
    if (rc != S_OK) return rc;
  } while (read != 0);
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (rc == S_OK && written != data.size()) rc = STG_E_WRITEFAULT;
  return rc;
}

// The counterpart of PutStream for the wrapper classes. The safe change uses it for `top`, dropped
// earlier, and for `fresh`, which is new, so it relies on the wrapper's OpenStream to provide a
// stream that is not there yet.
HRESULT WrapperWrite(KELNmdStorage* stg, const KELCHAR* name, const std::string& data) {
  Closing<KELNmdStream> s;
  HRESULT rc = stg->OpenStream(name, STGM_READWRITE, s.out());
  if (rc != S_OK) return rc;
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (rc == S_OK && written != data.size()) rc = STG_E_WRITEFAULT;
  return rc;
}

namespace {

// Every key at or below `from` moves to `to`.
void RenamePath(TreeDump* tree, const std::string& from, const std::string& to) {
  // Moved entries are gathered apart and put back after the loop, so the walk never meets a key it
  // has just inserted.
  TreeDump moved;
  for (auto it = tree->begin(); it != tree->end();) {
    // The added slash keeps siblings that merely share a prefix: moving `/docs` takes
    // `/docs/deep/b` along but would leave `/docsold` alone. A key shorter than the prefix simply
    // compares unequal.
    if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
      // With `/docs` moved to `/papers`, the key `/docs/deep/b` keeps its tail from position 5,
      // `/deep/b`, and becomes `/papers/deep/b`.
      moved[to + it->first.substr(from.size())] = it->second;
      it = tree->erase(it);
    } else {
      ++it;
    }
  }
  for (auto& m : moved) (*tree)[m.first] = m.second;
}

// Mirrors DestroyElement in the model: the element goes together with everything below it, matched
// as in RenamePath. A path that is not in the tree changes nothing.
void ErasePath(TreeDump* tree, const std::string& path) {
  for (auto it = tree->begin(); it != tree->end();) {
    if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0) {
      it = tree->erase(it);
    } else {
      ++it;
    }
  }
}

// Storages are told from streams by the 8 characters their dump text starts with; stream entries
// keep their value.
void ClearClassIds(TreeDump* tree) {
  for (auto& entry : *tree) {
    if (entry.second.compare(0, 8, "storage ") == 0) entry.second = StorageValue(kClsNull);
  }
}

// The envelope's pointers to the current and the previous catalogue block;
// empty while the medium names no block (nothing there yet, or a new
// container's preamble, whose positions are unset), so that creating a
// container does not count as a switch.
std::string EnvelopeOf(const std::string& bytes) {
  // The length check also keeps the substr calls in range. Callers compare the result before and
  // after a step, so going from the empty string to a named block, as the first commit does,
  // counts as a move.
  if (bytes.size() < 64) return std::string();
  const std::string current = bytes.substr(8, 8);
  if (current == std::string(8, '\xFF')) return std::string();
  return bytes.substr(0, 24);
}

}  // namespace

// Lets go of whatever a run still holds without keeping uncommitted work: the wrapper is closed
// with 1, where the safe close step passes 0. Both pointers are cleared, so calling it again does
// nothing. Steps that release or close a pointer themselves must clear it too, or it would be
// released twice here.
void Session::Abandon() {
  if (wrapped != nullptr) wrapped->Close(1);
  wrapped = nullptr;
  if (root != nullptr) root->Release();
  root = nullptr;
}

namespace {

// The cast to unsigned makes a negative code print as eight hex digits; with the terminator that
// fits well within the buffer. S_OK gives 00000000.
std::string CodeText(HRESULT rc) {
  char code[16];
  std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(rc));
  return code;
}

// CheckMedium without the run's problems.
std::string CheckBytes(const std::string& bytes, const Outcome& outcome) {
  TreeDump found;
  HRESULT rc = DumpImage(bytes, &found);
  // A document that opens must also be sound where the loader is lenient.
  const std::string verified = rc == S_OK ? VerifyImage(bytes) : std::string();
  // Before the first commit has taken hold there is no tree to compare with, so bytes that do not
  // open are acceptable, and so is a document that holds nothing committed. When the bytes do not
  // open, `verified` is empty, which means no complaint.
  if (!outcome.hasExpected) {
    if (!HoldsNothingCommitted(rc, found)) {
      return "a document opened with content though nothing was committed:\n" + Describe(found);
    }
    return verified;
  }
  if (rc != S_OK) return "the committed document does not open: " + CodeText(rc);
  if (found != outcome.expected) {
    return "the medium holds\n" + Describe(found) + "instead of\n" + Describe(outcome.expected);
  }
  return verified;
}

}  // namespace

// An empty result means that all is well. Problems noted while the run went on come first, so they
// show even when the final bytes are right.
std::string CheckMedium(const std::string& bytes, const Outcome& outcome) {
  return outcome.problems + CheckBytes(bytes, outcome);
}

// Repeatable printable content, from '!' to 'z'. Seed 1 gives 31 at index 0, hence '@', and 38 at
// index 1, hence 'G'. The i / 97 term shifts the sequence, so that blocks put in the wrong place
// are likelier to show. As 31 and 90 share no factor, the seeds used here, 1 to 20, differ from
// each other at every index; so `_newer` and `_newer2`, both 2048 bytes long, cannot be mistaken
// for one another.
std::string Pattern(uint32_t seed, size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    s[i] = static_cast<char>('!' + (seed * 31u + i * 7u + i / 97u) % 90u);
  }
  return s;
}

// The contents are members because both halves of a step need the same strings: one writes them,
// the other expects them. The lambdas capture `this`, so they are valid only while this very
// object lives; a copy's steps would still point at the original.
Workload::Workload(bool safeSave)
    : _a1(Pattern(1, 700)),
      _a2(Pattern(2, 1200)),
      _b1(Pattern(3, 3000)),
      _c1(Pattern(4, 100)),
      _top1(Pattern(5, 5000)),
      _topAppend(Pattern(6, 1500)),
      _inside1(Pattern(7, 600)),
      _inside2(Pattern(8, 1100)),
      _newer(Pattern(9, 2048)),
      _extra(Pattern(10, 300)),
      _saved(Pattern(11, 900)),
      _fresh(Pattern(12, 1300)),
      _spare(Pattern(13, 2500)),
      _old(Pattern(14, 400)),
      _newer2(Pattern(15, 2048)),
      _late(Pattern(16, 800)),
      _later1(Pattern(17, 7000)),
      _later2(Pattern(18, 900)),
      _x(Pattern(19, 3300)),
      _inside3(Pattern(20, 1500)) {
  _steps.push_back(
      {"create", Step::kChange,
       [](Session& s) { return KELNmdCreateOnILockBytes(s.bytes, kRW | STGM_CREATE, 0, &s.root); },
       [](TreeDump* t) { (*t)["/"] = StorageValue(kClsNull); }});

  _steps.push_back({"build", Step::kChange,
                    [this](Session& s) {
                      KELIStorage* root = s.root;
                      HRESULT rc = root->SetClass(kClsRoot);
                      if (rc != S_OK) return rc;
                      {
                        // The scope releases these handles before the step goes on with the root.
                        // Commits run from the innermost storage outwards, `deeper`, `deep`,
                        // `docs`, so that each parent commits after its children; the root itself
                        // waits for the next step.
                        Ref<KELIStorage> docs;
                        if ((rc = root->CreateStorage(u"docs", kRW, 0, 0, docs.out())) != S_OK)
                          return rc;
                        if ((rc = docs->SetClass(kClsDocs)) != S_OK) return rc;
                        if ((rc = PutStream(docs.get(), u"a", _a1)) != S_OK) return rc;
                        if ((rc = PutStream(docs.get(), u"spare", _spare)) != S_OK) return rc;
                        Ref<KELIStorage> deep;
                        if ((rc = docs->CreateStorage(u"deep", kRW, 0, 0, deep.out())) != S_OK)
                          return rc;
                        if ((rc = PutStream(deep.get(), u"b", _b1)) != S_OK) return rc;
                        if ((rc = PutStream(deep.get(), u"old", _old)) != S_OK) return rc;
                        Ref<KELIStorage> deeper;
                        if ((rc = deep->CreateStorage(u"deeper", kRW, 0, 0, deeper.out())) != S_OK)
                          return rc;
                        if ((rc = deeper->SetClass(kClsDeeper)) != S_OK) return rc;
                        if ((rc = PutStream(deeper.get(), u"c", _c1)) != S_OK) return rc;
                        if ((rc = deeper->Commit(0)) != S_OK) return rc;
                        if ((rc = deep->Commit(0)) != S_OK) return rc;
                        if ((rc = docs->Commit(0)) != S_OK) return rc;
                      }
                      if ((rc = PutStream(root, u"top", _top1)) != S_OK) return rc;
                      if ((rc = PutStream(root, u"empty", std::string())) != S_OK) return rc;
                      {
                        Ref<KELIStorage> empty;
                        if ((rc = root->CreateStorage(u"void", kRW, 0, 0, empty.out())) != S_OK)
                          return rc;
                      }
                      Ref<KELIStorage> t;
                      if ((rc = root->CreateStorage(u"t", kRWT, 0, 0, t.out())) != S_OK) return rc;
                      if ((rc = PutStream(t.get(), u"inside", _inside1, kRWT)) != S_OK) return rc;
                      return t->Commit(0);
                    },
                    [this](TreeDump* t) {
                      (*t)["/"] = StorageValue(kClsRoot);
                      (*t)["/docs"] = StorageValue(kClsDocs);
                      (*t)["/docs/a"] = StreamValue(_a1);
                      (*t)["/docs/spare"] = StreamValue(_spare);
                      (*t)["/docs/deep"] = StorageValue(kClsNull);
                      (*t)["/docs/deep/b"] = StreamValue(_b1);
                      (*t)["/docs/deep/old"] = StreamValue(_old);
                      (*t)["/docs/deep/deeper"] = StorageValue(kClsDeeper);
                      (*t)["/docs/deep/deeper/c"] = StreamValue(_c1);
                      (*t)["/top"] = StreamValue(_top1);
                      (*t)["/empty"] = StreamValue("");
                      (*t)["/void"] = StorageValue(kClsNull);
                      (*t)["/t"] = StorageValue(kClsNull);
                      (*t)["/t/inside"] = StreamValue(_inside1);
                    }});

  auto commit = [](Session& s) { return s.root->Commit(0); };
  // The model follows the open document, not the medium, so a commit leaves it as it is. Run is
  // what copies it to the expected tree.
  auto same = [](TreeDump*) {};
  _steps.push_back({"commit 1", Step::kCommit, commit, same});

  _steps.push_back(
      {"change", Step::kChange,
       [this](Session& s) {
         KELIStorage* root = s.root;
         HRESULT rc;
         {
           // Handles to `docs` and `deep` end with this block, again with the inner commit before
           // the outer one. `deep` also gets a class id here, so a commit that lost only that
           // would be noticed.
           Ref<KELIStorage> docs;
           if ((rc = root->OpenStorage(u"docs", nullptr, kRW, nullptr, 0, docs.out())) != S_OK) {
             return rc;
           }
           if ((rc = RewriteStream(docs.get(), u"a", _a2)) != S_OK) return rc;
           Ref<KELIStorage> deep;
           if ((rc = docs->OpenStorage(u"deep", nullptr, kRW, nullptr, 0, deep.out())) != S_OK) {
             return rc;
           }
           if ((rc = deep->SetClass(kClsDeep)) != S_OK) return rc;
           if ((rc = PutStream(deep.get(), u"newer", _newer)) != S_OK) return rc;
           if ((rc = deep->Commit(0)) != S_OK) return rc;
           if ((rc = docs->Commit(0)) != S_OK) return rc;
         }
         if ((rc = AppendStream(root, u"top", _topAppend)) != S_OK) return rc;
         if ((rc = root->DestroyElement(u"void")) != S_OK) return rc;
         if ((rc = root->RenameElement(u"empty", u"vacant")) != S_OK) return rc;
         Ref<KELIStorage> extra;
         if ((rc = root->CreateStorage(u"extra", kRW, 0, 0, extra.out())) != S_OK) return rc;
         if ((rc = PutStream(extra.get(), u"e", _extra)) != S_OK) return rc;
         return extra->Commit(0);
       },
       [this](TreeDump* t) {
         (*t)["/docs/a"] = StreamValue(_a2);
         (*t)["/docs/deep"] = StorageValue(kClsDeep);
         (*t)["/docs/deep/newer"] = StreamValue(_newer);
         (*t)["/top"] = StreamValue(_top1 + _topAppend);
         ErasePath(t, "/void");
         RenamePath(t, "/empty", "/vacant");
         (*t)["/extra"] = StorageValue(kClsNull);
         (*t)["/extra/e"] = StreamValue(_extra);
       }});
  _steps.push_back({"commit 2", Step::kCommit, commit, same});

  _steps.push_back({"prune", Step::kChange,
                    [this](Session& s) {
                      KELIStorage* root = s.root;
                      HRESULT rc;
                      if ((rc = root->DestroyElement(u"extra")) != S_OK) return rc;
                      // The rename comes first, so the storage is opened under its new name below.
                      // The model keeps the same order: `deeper` is erased under `/papers`, where
                      // RenamePath has just put it.
                      if ((rc = root->RenameElement(u"docs", u"papers")) != S_OK) return rc;
                      {
                        Ref<KELIStorage> papers;
                        rc = root->OpenStorage(u"papers", nullptr, kRW, nullptr, 0, papers.out());
                        if (rc != S_OK) return rc;
                        Ref<KELIStorage> deep;
                        rc = papers->OpenStorage(u"deep", nullptr, kRW, nullptr, 0, deep.out());
                        if (rc != S_OK) return rc;
                        if ((rc = deep->DestroyElement(u"deeper")) != S_OK) return rc;
                        if ((rc = deep->Commit(0)) != S_OK) return rc;
                        if ((rc = papers->Commit(0)) != S_OK) return rc;
                      }
                      Ref<KELIStorage> t;
                      if ((rc = root->OpenStorage(u"t", nullptr, kRWT, nullptr, 0, t.out())) !=
                          S_OK)
                        return rc;
                      if ((rc = RewriteStream(t.get(), u"inside", _inside2, kRWT)) != S_OK)
                        return rc;
                      return t->Commit(0);
                    },
                    [this](TreeDump* t) {
                      ErasePath(t, "/extra");
                      RenamePath(t, "/docs", "/papers");
                      ErasePath(t, "/papers/deep/deeper");
                      (*t)["/t/inside"] = StreamValue(_inside2);
                    }});
  _steps.push_back({"commit 3", Step::kCommit, commit, same});
  // The document is loaded again from the medium, so the last change and
  // commit start from what the loader rebuilt (free space included).
  _steps.push_back({"reopen", Step::kChange,
                    [](Session& s) {
                      // The pointer is cleared before the open, so that if the open fails without
                      // setting it, Abandon does not release the old root a second time.
                      s.root->Release();
                      s.root = nullptr;
                      return KELNmdOpenOnILockBytes(s.bytes, nullptr, kRW, nullptr, 0, &s.root);
                    },
                    same});
  // Nested storages change while their siblings stay as the loader left
  // them (papers/a, papers/deep/b, t and vacant are never opened again), so a
  // commit must keep elements it never touched since the load.
  _steps.push_back({"nested", Step::kChange,
                    [this](Session& s) {
                      KELIStorage* root = s.root;
                      Ref<KELIStorage> papers;
                      HRESULT rc =
                          root->OpenStorage(u"papers", nullptr, kRW, nullptr, 0, papers.out());
                      if (rc != S_OK) return rc;
                      if ((rc = papers->DestroyElement(u"spare")) != S_OK) return rc;
                      Ref<KELIStorage> deep;
                      rc = papers->OpenStorage(u"deep", nullptr, kRW, nullptr, 0, deep.out());
                      if (rc != S_OK) return rc;
                      // The old and the new content have the same length, so only a comparison of
                      // the bytes can tell whether the rewrite was kept.
                      if ((rc = RewriteStream(deep.get(), u"newer", _newer2)) != S_OK) return rc;
                      if ((rc = deep->RenameElement(u"old", u"older")) != S_OK) return rc;
                      if ((rc = PutStream(deep.get(), u"late", _late)) != S_OK) return rc;
                      if ((rc = deep->Commit(0)) != S_OK) return rc;
                      return papers->Commit(0);
                    },
                    [this](TreeDump* t) {
                      ErasePath(t, "/papers/spare");
                      (*t)["/papers/deep/newer"] = StreamValue(_newer2);
                      RenamePath(t, "/papers/deep/old", "/papers/deep/older");
                      (*t)["/papers/deep/late"] = StreamValue(_late);
                    }});
  // The biggest stream goes, so that the next commit's block fits in its room
  // and the byte array's end can be given back once the envelope moved.
  _steps.push_back({"drop", Step::kChange,
                    [](Session& s) { return s.root->DestroyElement(u"top"); },
                    [](TreeDump* t) { ErasePath(t, "/top"); }});
  _steps.push_back({"commit 4", Step::kCommit, commit, same});
  // Counted as a change, so an envelope that moves while the root is released is reported as a
  // switch outside a commit. It also leaves no root open when the safe rewrite takes over the same
  // bytes.
  _steps.push_back({"release", Step::kChange,
                    [](Session& s) {
                      s.root->Release();
                      s.root = nullptr;
                      return S_OK;
                    },
                    same});

  // After a failed commit: new streams of several sizes (room that the last
  // committed tree still names must not be handed out for them), a rewrite
  // below a transacted storage, a commit, a load, and more.
  _continuation.push_back(
      {"go on", Step::kChange,
       [this](Session& s) {
         // This has to work after a failure of any of the four commits, so it uses only what
         // exists from `build` on: `t` with its stream `inside`. The names it adds appear in no
         // earlier step.
         KELIStorage* root = s.root;
         HRESULT rc;
         if ((rc = PutStream(root, u"later1", _later1)) != S_OK) return rc;
         if ((rc = PutStream(root, u"later2", _later2)) != S_OK) return rc;
         {
           Ref<KELIStorage> after;
           if ((rc = root->CreateStorage(u"after", kRW, 0, 0, after.out())) != S_OK) return rc;
           if ((rc = PutStream(after.get(), u"x", _x)) != S_OK) return rc;
           if ((rc = after->Commit(0)) != S_OK) return rc;
         }
         Ref<KELIStorage> t;
         if ((rc = root->OpenStorage(u"t", nullptr, kRWT, nullptr, 0, t.out())) != S_OK) return rc;
         if ((rc = RewriteStream(t.get(), u"inside", _inside3, kRWT)) != S_OK) return rc;
         return t->Commit(0);
       },
       [this](TreeDump* t) {
         (*t)["/later1"] = StreamValue(_later1);
         (*t)["/later2"] = StreamValue(_later2);
         (*t)["/after"] = StorageValue(kClsNull);
         (*t)["/after/x"] = StreamValue(_x);
         (*t)["/t/inside"] = StreamValue(_inside3);
       }});
  _continuation.push_back({"commit again", Step::kCommit, commit, same});
  // kLoadedAgain holds this step's index, 2; a step inserted before it means changing that
  // constant as well.
  _continuation.push_back({"reopen again", Step::kChange,
                           [](Session& s) {
                             s.root->Release();
                             s.root = nullptr;
                             return KELNmdOpenOnILockBytes(s.bytes, nullptr, kRW, nullptr, 0,
                                                           &s.root);
                           },
                           same});
  _continuation.push_back({"thin again", Step::kChange,
                           [](Session& s) {
                             HRESULT rc = s.root->DestroyElement(u"later1");
                             if (rc == S_OK) rc = s.root->RenameElement(u"later2", u"kept");
                             return rc;
                           },
                           [](TreeDump* t) {
                             ErasePath(t, "/later1");
                             RenamePath(t, "/later2", "/kept");
                           }});
  _continuation.push_back({"commit after reopen", Step::kCommit, commit, same});

  // Without the safe rewrite there are 12 steps, with it 15. The continuation is complete by now,
  // so both kinds of run share it.
  if (!safeSave) return;

  // The safe rewrite: a new document written from scratch in the same bytes
  // (class ids are not copied), changed, and kept by Close(0).
  _steps.push_back(
      {"safe open", Step::kRewrite,
       [](Session& s) { return KELNmdStorage::OpenRootStg(s.bytes, STGM_READWRITE, s.wrapped, 1); },
       [](TreeDump* t) { ClearClassIds(t); }});
  _steps.push_back(
      {"safe change", Step::kRewrite,
       [this](Session& s) {
         // The kRewrite kind keeps Run from reporting an envelope that moves here. Success does
         // not change the expected tree either: until the safe close, that remains the tree of
         // commit 4.
         HRESULT rc;
         if ((rc = WrapperWrite(s.wrapped, u"top", _saved)) != S_OK) return rc;
         {
           Closing<KELNmdStorage> papers;
           if ((rc = s.wrapped->OpenStorage(u"papers", STGM_READWRITE, papers.out())) != S_OK) {
             return rc;
           }
           if ((rc = WrapperWrite(papers.out(), u"fresh", _fresh)) != S_OK) return rc;
           if ((rc = papers->DestroyElement(u"a")) != S_OK) return rc;
           if ((rc = papers->Commit()) != S_OK) return rc;
         }
         return s.wrapped->RenameElement(u"vacant", u"hollow");
       },
       [this](TreeDump* t) {
         (*t)["/top"] = StreamValue(_saved);
         (*t)["/papers/fresh"] = StreamValue(_fresh);
         ErasePath(t, "/papers/a");
         RenamePath(t, "/vacant", "/hollow");
       }});
  _steps.push_back({"safe close", Step::kSafeClose,
                    [](Session& s) {
                      KELNmdStorage* root = s.wrapped;
                      // Cleared before the close, so that Abandon does not close the wrapper
                      // again, even when Close itself fails.
                      s.wrapped = nullptr;
                      return root->Close(0);
                    },
                    same});
}

// Replays the models of the first `count` steps on an empty tree; a larger count stops at the last
// step. ModelAfter(3) is the tree of commit 1, and ModelAfter(0) lacks even the root entry.
TreeDump Workload::ModelAfter(size_t count) const {
  TreeDump tree;
  for (size_t i = 0; i < count && i < _steps.size(); ++i) _steps[i].model(&tree);
  return tree;
}

// Works on its own copy of `from`, which should be the tree of the commit that failed.
TreeDump Workload::ContinuationAfter(TreeDump from, size_t count) const {
  for (size_t i = 0; i < count && i < _continuation.size(); ++i) _continuation[i].model(&from);
  return from;
}

namespace {
// The continuation's step that loads the document again.
constexpr size_t kLoadedAgain = 2;
}  // namespace

// Plays the continuation on the session whose commit failed. `live` starts as the tree of that
// commit, since its changes are still in the open document even if they never reached the medium.
// The heal hook comes first, so that failures from here on are not the injected one. A step that
// fails is noted in `problems` and ends the continuation; the caller then abandons the session.
void Workload::GoOn(Session* session, const Hooks& hooks, TreeDump live, Outcome* out) const {
  if (hooks.heal) hooks.heal();
  for (size_t k = 0; k < _continuation.size(); ++k) {
    const Step& step = _continuation[k];
    TreeDump next = live;
    step.model(&next);
    const std::string before = hooks.medium ? EnvelopeOf(hooks.medium()) : std::string();
    // Continuation steps are numbered on from the script's: with 12 steps, "go on" is 12 and
    // "commit after reopen" is 16.
    if (hooks.around) hooks.around(_steps.size() + k, true);
    const HRESULT rc = step.run(*session);
    if (hooks.around) hooks.around(_steps.size() + k, false);
    const bool moved = hooks.medium && EnvelopeOf(hooks.medium()) != before;
    if (moved && step.kind == Step::kChange) out->envelopeMovedOutsideCommit = true;
    ++out->continued;
    if (rc != S_OK) {
      out->problems += std::string("after the failed commit, \"") + step.name + "\" failed with " +
                       CodeText(rc) + "\n";
      return;
    }
    live = std::move(next);
    // Until this point `expected` is what Run left there: the failed commit's tree if its envelope
    // moved, otherwise the last tree committed before it, if there was one.
    if (step.kind == Step::kCommit) {
      out->hasExpected = true;
      out->expected = live;
    }
    // Only the first step is checked this way, because the next one commits and the medium then
    // rightly changes.
    if (k == 0 && hooks.medium) {
      // Changes after a failed commit must leave the document on the medium.
      const std::string wrong = CheckBytes(hooks.medium(), *out);
      if (!wrong.empty()) out->problems += "before the commit after the failed one, " + wrong;
    }
    if (k == kLoadedAgain) {
      TreeDump found;
      // Checks the document as the loader rebuilt it, not the bytes. The step has just succeeded,
      // so `root` points to the newly opened document.
      const HRESULT dumped = DumpTree(session->root, &found);
      if (dumped != S_OK || found != live) {
        out->problems += "loaded again after the failed commit (" + CodeText(dumped) +
                         "), the document holds\n" + Describe(found) + "instead of\n" +
                         Describe(live);
      }
    }
  }
}

// Any result other than S_OK ends the run. If commit 2 (index 4) fails, the expected tree is
// ModelAfter(5) when the envelope moved and ModelAfter(3), that of commit 1, when it did not.
Outcome Workload::Run(KELILockBytes* bytes, const Hooks& hooks) const {
  Session session;
  session.bytes = bytes;
  Outcome out;
  // Equal to the number of steps means that no step failed.
  out.failedStep = _steps.size();
  TreeDump live;
  for (size_t i = 0; i < _steps.size(); ++i) {
    const Step& step = _steps[i];
    // The model is advanced on a copy, so `live` still describes the document before the step if
    // the step fails.
    TreeDump next = live;
    step.model(&next);
    // Taken before the `around` hook, so that the hook encloses the step alone. Without a `medium`
    // hook both this and `moved` stay neutral, and no switch is ever detected.
    const std::string before = hooks.medium ? EnvelopeOf(hooks.medium()) : std::string();
    if (hooks.around) hooks.around(i, true);
    HRESULT rc = step.run(session);
    if (hooks.around) hooks.around(i, false);
    const bool moved = hooks.medium && EnvelopeOf(hooks.medium()) != before;
    if (moved && step.kind == Step::kChange) out.envelopeMovedOutsideCommit = true;
    if (rc != S_OK) {
      out.failedStep = i;
      out.failure = rc;
      // A commit whose envelope reached the medium has switched the document
      // even though it failed afterwards (a later flush, say).
      if (step.kind == Step::kCommit && moved) {
        out.hasExpected = true;
        // Copied, not moved, because GoOn takes over `next` below.
        out.expected = next;
      }
      // The session still holds the tree it was committing.
      if (step.kind == Step::kCommit && session.root != nullptr) {
        GoOn(&session, hooks, std::move(next), &out);
      }
      session.Abandon();
      return out;
    }
    live = std::move(next);
    if (step.kind == Step::kCommit || step.kind == Step::kSafeClose) {
      out.hasExpected = true;
      out.expected = live;
    }
  }
  session.Abandon();
  return out;
}

}  // namespace test
}  // namespace kel
