// The scripted workload of the reliability tests: a document built, committed,
// changed, committed, pruned, committed, loaded again, changed in nested
// storages beside untouched ones, committed and then safely rewritten, all
// through the exported functions and the wrapper, on a byte array the test
// supplies. A commit that fails does not end the run: the same open document
// is changed, committed, loaded again, changed and committed once more.
// Each step knows how it changes the document's tree, so a test can tell what
// the medium must hold after any failure: the last committed tree, or the one
// a commit was writing, and after the run went on, all it did since.
#ifndef TESTS_RELIABILITY_WORKLOAD_H_
#define TESTS_RELIABILITY_WORKLOAD_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelsyscompfile/interfaces.h"
#include "kelsyscompfile/storage.h"
#include "tests/support/interface_ref.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {

// A wrapper ended by its Close (with 0 for storages) when the holder goes.
template <typename T>
class Closing {
 public:
  Closing() = default;
  ~Closing() {
    if (_p != nullptr) CloseIt(_p);
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  T*& out() { return _p; }
  T* operator->() const { return _p; }

 private:
  static void CloseIt(KELNmdStream* p) { p->Close(); }
  static void CloseIt(KELNmdStorage* p) { p->Close(0); }
  T* _p = nullptr;
};

// Stream helpers: a new stream holding `data`; an existing stream written
// over from its start (REQUIRES data at least as long as the old content, so
// that it replaces it); `data` added at a stream's end; a wrapper's stream
// (made when missing) replaced by `data`. A short write is STG_E_WRITEFAULT;
// streams opened with `mode` are committed after the write.
constexpr uint32_t kStreamMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
HRESULT PutStream(KELIStorage* stg, const KELCHAR* name, const std::string& data,
                  uint32_t mode = kStreamMode);
HRESULT RewriteStream(KELIStorage* stg, const KELCHAR* name, const std::string& data,
                      uint32_t mode = kStreamMode);
HRESULT AppendStream(KELIStorage* stg, const KELCHAR* name, const std::string& data);
HRESULT WrapperWrite(KELNmdStorage* stg, const KELCHAR* name, const std::string& data);

// The live objects of one run of the workload. The byte array is the test's.
struct Session {
  KELILockBytes* bytes = nullptr;
  KELIStorage* root = nullptr;       // the root of the interface phase
  KELNmdStorage* wrapped = nullptr;  // the root of the safe rewrite
  // Ends whatever is open without keeping anything: releases the root,
  // closes the wrapped root with 1.
  void Abandon();
};

struct Step {
  enum Kind {
    kChange,     // changes the session only; the medium keeps its document
    kRewrite,    // part of a safe rewrite: on failure the old bytes go back
    kCommit,     // a root commit: the medium holds `after` once the envelope moved
    kSafeClose,  // Close(0) of a safe rewrite: `after` on success, else the old bytes
  };
  const char* name;
  Kind kind;
  std::function<HRESULT(Session&)> run;
  std::function<void(TreeDump*)> model;  // how the tree changes when the step works
};

// What a run left behind.
struct Outcome {
  size_t failedStep = 0;  // steps().size() when every step worked
  HRESULT failure = S_OK;
  // The document the medium must hold: `expected`, or no openable document
  // when `hasExpected` is false (nothing was ever committed).
  bool hasExpected = false;
  TreeDump expected;
  // The medium's envelope changed during a step other than a commit.
  bool envelopeMovedOutsideCommit = false;
  // Steps of the continuation that ran after the failed commit (0 when the
  // run did not go on), and what went wrong meanwhile: the medium no longer
  // held its document before the next commit, a step of the continuation
  // failed, or the document loaded again held another tree. Empty when
  // nothing did.
  size_t continued = 0;
  std::string problems;
};

// Hooks of a run: called around every step (armed is true just before the
// step runs and false right after; steps of the continuation are numbered
// from steps().size() on), to read the medium's whole bytes, and once when a
// commit failed and the run goes on, to stop the faults.
struct Hooks {
  std::function<void(size_t step, bool armed)> around;
  std::function<std::string()> medium;
  std::function<void()> heal;
};

class Workload {
 public:
  // With `safeSave` false the run stops after the interface phase (the safe
  // rewrite needs a memory byte array).
  explicit Workload(bool safeSave = true);

  const std::vector<Step>& steps() const { return _steps; }
  // What a run does after a failed commit, whichever commit it was.
  const std::vector<Step>& continuation() const { return _continuation; }
  // The tree after the first `count` steps of an unfailing run.
  TreeDump ModelAfter(size_t count) const;
  // `from` after the first `count` steps of the continuation.
  TreeDump ContinuationAfter(TreeDump from, size_t count) const;
  // Runs every step in turn on `bytes` until one fails; after a failed
  // commit it heals the faults and runs the continuation on the same open
  // document. Then it abandons the session (outside the hooks' arming) and
  // says what the medium must hold.
  Outcome Run(KELILockBytes* bytes, const Hooks& hooks) const;

 private:
  // The continuation after a failed commit that left `live` in the session.
  void GoOn(Session* session, const Hooks& hooks, TreeDump live, Outcome* out) const;

  std::vector<Step> _steps;
  std::vector<Step> _continuation;
  // Stream contents, made once so that steps allocate nothing of their own.
  std::string _a1, _a2, _b1, _c1, _top1, _topAppend, _inside1, _inside2, _newer, _extra, _saved,
      _fresh, _spare, _old, _newer2, _late, _later1, _later2, _x, _inside3;
};

// Empty when `bytes` (the medium after a run) holds what `outcome` expects
// (the expected tree, or no openable document), a document that opens passes
// KELNmdVerifyContainer, and the run met no problem; else what is wrong.
std::string CheckMedium(const std::string& bytes, const Outcome& outcome);

// A deterministic byte pattern.
std::string Pattern(uint32_t seed, size_t length);

}  // namespace test
}  // namespace kel

#endif  // TESTS_RELIABILITY_WORKLOAD_H_
