// Long random sequences of host calls (create, open in both modes, write,
// read, commit and release at every level, destroy, rename, list, commit the
// root, reopen), each checked against a model of what a host must see.
//
// The model keeps one tree for what the root sees and, for every transacted
// opening, a private copy that its commit puts back into its parent's view.
// A direct opening works on its parent's view itself. Direct storages are
// committed before they are released and before the root commits, since a
// direct storage that never commits keeps its old list of children.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

// Copying a Node copies the whole subtree, which is how the model takes a private copy and puts it
// back. Equality is recursive too, so one comparison covers kinds, bytes and names at every level.
struct Node {
  bool storage = false;
  std::string data;
  std::map<std::u16string, Node> kids;
  bool operator==(const Node& o) const {
    return storage == o.storage && data == o.data && kids == o.kids;
  }
};

// One handle that the host holds, paired with what the model knows of it. Either `stg` or `stm` is
// set, according to `storage`. `parent` points at another element of _opens, so an entry must not
// be removed while a child's entry remains.
struct Open {
  bool storage = false;
  bool transacted = false;
  Open* parent = nullptr;  // null for the root
  std::u16string name;
  int depth = 0;
  Node working;  // a transacted opening's own copy
  // The model's own count of the stream's position; it starts at 0 for each opening and moves with
  // the bytes written or read.
  uint32_t position = 0;
  KELIStorage* stg = nullptr;
  KELIFStream* stm = nullptr;
};

// A small pool shared by streams and storages, so that names are soon reused, including by a child
// of the other kind.
const std::u16string kNames[] = {u"a", u"b", u"c", u"P", u"Q"};

// Narrows each unit by itself, which is lossless for the ASCII names in kNames.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Everything below `stg` as the library holds it.
HRESULT ReadTree(KELIStorage* stg, Node* out) {
  out->storage = true;
  KELIEnumSTATSTG* e = nullptr;
  HRESULT rc = stg->EnumElements(0, nullptr, 0, &e);
  if (rc != S_OK) return rc;
  STATSTG st;
  std::vector<std::pair<std::u16string, uint32_t>> kids;
  while (e->Next(1, &st, nullptr) == S_OK) {
    kids.emplace_back(st.pwcsName != nullptr ? st.pwcsName : u"", st.type);
    KELNmdTaskMemFree(st.pwcsName);
  }
  e->Release();
  for (const auto& kid : kids) {
    Node& node = out->kids[kid.first];
    if (kid.second == STGTY_STORAGE) {
      KELIStorage* sub = nullptr;
      rc = stg->OpenStorage(kid.first.c_str(), nullptr, kRead | STGM_TRANSACTED, nullptr, 0, &sub);
      if (rc != S_OK) return rc;
      // The result is checked after the if/else, so `sub` is released even when the tree below it
      // could not be read.
      rc = ReadTree(sub, &node);
      sub->Release();
    } else {
      KELIFStream* s = nullptr;
      rc = stg->OpenStream(kid.first.c_str(), nullptr, kRead | STGM_TRANSACTED, 0, &s);
      if (rc != S_OK) return rc;
      node.data = ReadAll(s);
      s->Release();
    }
    if (rc != S_OK) return rc;
  }
  return S_OK;
}

class Sequence {
 public:
  // The seed fixes all the choices, so with the same standard library a failing seed can be run
  // again and gives the same steps.
  Sequence(uint32_t seed, bool transactedRoot) : _random(seed), _transactedRoot(transactedRoot) {}

  // Runs `steps` random steps; stops at the first disagreement (a gtest failure).
  void Run(int steps) {
    // Half of the runs start from a committed empty document, half from one
    // that was never committed (which opens empty as well).
    ASSERT_EQ(S_OK, _doc.Create(RootMode() | STGM_CREATE));
    if (Coin()) {
      ASSERT_EQ(S_OK, _doc.root()->Commit(0));
    }
    // Both trees must be marked as storages because ReadTree marks the root it reads, and the
    // comparison in Reopen includes that flag.
    _committed.storage = true;
    _live.storage = true;
    AdoptRoot();
    // An ASSERT in a step leaves only that helper, so the loop has to look for failures itself.
    // The closing Reopen checks what the last root commit saved, and the trace is printed only
    // when something went wrong.
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) Step();
    if (!::testing::Test::HasFailure()) Reopen();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "steps:\n" << _trace.str();
    ReleaseAll();
  }

 private:
  uint32_t RootMode() const { return _transactedRoot ? kRWT : kRW; }
  // Both bounds of the distribution are inclusive, hence n - 1. `n` must be at least 1, since 0
  // would wrap round to the largest value.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(_random); }
  bool Coin() { return Pick(2) == 0; }

  // Starts the list again with the root as its single entry. A transacted root gets its private
  // copy here; a direct one works on _live, which the caller must have set beforehand.
  void AdoptRoot() {
    _opens.clear();
    _opens.emplace_back();
    Open& root = _opens.back();
    root.storage = true;
    root.transacted = _transactedRoot;
    root.stg = _doc.root();
    if (_transactedRoot) root.working = _committed;
    _root = &root;
  }

  // A transacted opening stops the walk at its own copy; a direct one looks itself up in its
  // parent's view. With a direct root and a direct P, the view of P is _live.kids["P"]. An open
  // child's name is kept present in its parent's view, so the lookup does not insert an entry.
  Node* View(Open* h) {
    if (h->transacted) return &h->working;
    if (h->parent == nullptr) return &_live;
    return &View(h->parent)->kids[h->name];
  }
  // The bytes as this opening sees them, uncommitted writes included. The root is not a stream, so
  // `parent` is never null here.
  std::string* Data(Open* h) {
    return h->transacted ? &h->working.data : &View(h->parent)->kids[h->name].data;
  }
  // There is at most one match: a child is opened only while its name has no opening, and is
  // created only under a name that is absent.
  Open* OpenedAs(Open* parent, const std::u16string& name) {
    for (Open& o : _opens)
      if (o.parent == parent && o.name == name) return &o;
    return nullptr;
  }
  bool HasOpenChildren(Open* h) {
    for (Open& o : _opens)
      if (o.parent == h) return true;
    return false;
  }
  // Picks evenly among the openings that satisfy `pred`. With none it returns null and the calling
  // step does nothing, though it still counts as a step.
  template <typename Pred>
  Open* Any(Pred pred) {
    std::vector<Open*> found;
    for (Open& o : _opens)
      if (pred(o)) found.push_back(&o);
    return found.empty() ? nullptr : found[Pick(static_cast<uint32_t>(found.size()))];
  }
  // A name under `s` that is (or is not) there, and not open.
  bool ChildName(Open* s, bool present, std::u16string* name) {
    std::vector<std::u16string> names;
    for (const std::u16string& n : kNames) {
      bool there = View(s)->kids.count(n) != 0;
      // With kids a and b and only a open, asking for a present name leaves b, and asking for an
      // absent one leaves c, P and Q. When nothing qualifies, `name` is left untouched.
      if (there == present && (!present || OpenedAs(s, n) == nullptr)) names.push_back(n);
    }
    if (names.empty()) return false;
    *name = names[Pick(static_cast<uint32_t>(names.size()))];
    return true;
  }
  // Below a transacted storage each child is transacted, and otherwise a coin decides. A direct
  // opening therefore has only direct parents, so its view leads back to _live.
  uint32_t ChildMode(Open* s) { return (s->transacted || Coin()) ? kRWT : kRW; }
  std::string Where(Open* h) {
    if (h->parent == nullptr) return "/";
    std::string up = Where(h->parent);
    // The root's own "/" already ends in a slash, so a child gives "/P" and a grandchild "/P/Q".
    return up + (up == "/" ? "" : "/") + Narrow(h->name);
  }
  void Remove(Open* h) {
    // Compares addresses, not names. Erasing from a list leaves the other entries where they are,
    // so their parent pointers stay valid, but `h` itself is dangling afterwards.
    _opens.remove_if([h](const Open& o) { return &o == h; });
  }

  void Step() {
    // Writing has two of the thirteen numbers. The last one is split further: a reopen comes up in
    // 1 of 39 steps on average and a root commit in 2 of 39.
    switch (Pick(13)) {
      case 0: CreateChild(false); break;
      case 1: CreateChild(true); break;
      case 2: OpenChild(); break;
      case 3:
      case 4: WriteStream(); break;
      case 5: ReadStream(); break;
      case 6: CommitStream(); break;
      case 7: CloseStream(); break;
      case 8: CommitOrCloseStorage(); break;
      case 9: DestroyChild(); break;
      case 10: RenameChild(); break;
      case 11: ListStorage(); break;
      case 12:
        if (Pick(3) == 0) {
          Reopen();
        } else {
          CommitRoot();
        }
        break;
    }
  }

  void CreateChild(bool storage) {
    // Parents are at depth 0 or 1, so children are at depth 1 or 2 and a storage at depth 2 stays
    // empty.
    Open* s = Any([](Open& o) { return o.storage && (o.depth < 2); });
    std::u16string name;
    if (s == nullptr || !ChildName(s, false, &name)) return;
    const uint32_t mode = ChildMode(s);
    _trace << "create " << (storage ? "storage " : "stream ") << Where(s) << " " << Narrow(name)
           << (mode == kRWT ? " transacted\n" : "\n");
    Open made;
    made.storage = storage;
    made.transacted = mode == kRWT;
    made.parent = s;
    made.name = name;
    made.depth = s->depth + 1;
    // The private copy must carry the kind, because a storage's commit replaces the parent's whole
    // entry with it.
    made.working.storage = storage;
    HRESULT rc = storage ? s->stg->CreateStorage(name.c_str(), mode, 0, 0, &made.stg)
                         : s->stg->CreateStream(name.c_str(), mode, 0, 0, &made.stm);
    ASSERT_EQ(S_OK, rc);
    Node fresh;
    fresh.storage = storage;
    // The new child is in its parent's view at once, empty, even when it is transacted and has not
    // committed yet.
    View(s)->kids[name] = fresh;
    _opens.push_back(made);
  }

  void OpenChild() {
    Open* s = Any([](Open& o) { return o.storage; });
    std::u16string name;
    if (s == nullptr || !ChildName(s, true, &name)) return;
    // A copy, taken before the library is called. For a transacted opening it becomes the private
    // copy, so later changes to one do not show in the other.
    const Node node = View(s)->kids[name];
    const uint32_t mode = ChildMode(s);
    _trace << "open " << Where(s) << " " << Narrow(name) << (mode == kRWT ? " transacted\n" : "\n");
    Open made;
    made.storage = node.storage;
    made.transacted = mode == kRWT;
    made.parent = s;
    made.name = name;
    made.depth = s->depth + 1;
    if (made.transacted) made.working = node;
    HRESULT rc = node.storage
                     ? s->stg->OpenStorage(name.c_str(), nullptr, mode, nullptr, 0, &made.stg)
                     : s->stg->OpenStream(name.c_str(), nullptr, mode, 0, &made.stm);
    ASSERT_EQ(S_OK, rc);
    _opens.push_back(made);
  }

  void WriteStream() {
    Open* h = Any([](Open& o) { return !o.storage; });
    if (h == nullptr) return;
    // The length runs from 0 to 39, so empty writes are part of the sequence.
    std::string bytes(Pick(40), '\0');
    for (char& c : bytes) c = static_cast<char>('a' + Pick(26));
    _trace << "write " << Where(h) << " " << bytes.size() << " at " << h->position << "\n";
    uint32_t written = 0;
    ASSERT_EQ(S_OK, h->stm->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
    ASSERT_EQ(bytes.size(), written);
    std::string* data = Data(h);
    // A write at position 0 replaces the whole stream: "abc" over ten bytes leaves "abc", and an
    // empty write leaves nothing. From another position the rest is kept: 3 bytes at 4 of 10
    // change bytes 4 to 6, while 3 bytes at 10 grow it to 13.
    if (h->position == 0) {
      *data = bytes;
    } else {
      if (data->size() < h->position + bytes.size()) data->resize(h->position + bytes.size());
      data->replace(h->position, bytes.size(), bytes);
    }
    h->position += static_cast<uint32_t>(bytes.size());
  }

  void ReadStream() {
    Open* h = Any([](Open& o) { return !o.storage; });
    if (h == nullptr) return;
    const uint32_t want = Pick(50);
    _trace << "read " << Where(h) << " " << want << " at " << h->position << "\n";
    std::string got(want, '\0');
    uint32_t n = 0;
    // Reading at or past the end is still S_OK with a short count: 5 bytes wanted at 8 of 10 give
    // 2.
    ASSERT_EQ(S_OK, h->stm->Read(&got[0], want, &n));
    got.resize(n);
    const std::string* data = Data(h);
    std::string expected =
        h->position < data->size() ? data->substr(h->position, want) : std::string();
    ASSERT_EQ(expected, got);
    h->position += n;
    STATSTG st;
    // Checked after each read because the size must include uncommitted writes and the name must
    // follow renames made while the stream is open.
    ASSERT_EQ(S_OK, h->stm->Stat(&st, 0));
    std::u16string name = st.pwcsName != nullptr ? st.pwcsName : u"";
    KELNmdTaskMemFree(st.pwcsName);
    EXPECT_EQ(data->size(), st.cbSize.QuadPart);
    EXPECT_EQ(Narrow(h->name), Narrow(name));
  }

  void CommitStream() {
    Open* h = Any([](Open& o) { return !o.storage; });
    if (h == nullptr) return;
    _trace << "commit " << Where(h) << "\n";
    ASSERT_EQ(S_OK, h->stm->Commit(0));
    // A commit goes one level up, into the parent's view, and not to the saved document. A direct
    // stream needs nothing here because its writes went into that view already.
    if (h->transacted) View(h->parent)->kids[h->name].data = h->working.data;
  }

  void CloseStream() {
    Open* h = Any([](Open& o) { return !o.storage; });
    if (h == nullptr) return;
    _trace << "release " << Where(h) << "\n";
    // Without an earlier commit, a transacted stream's private bytes vanish with its entry and the
    // parent's view keeps the last committed ones.
    h->stm->Release();
    Remove(h);
  }

  void CommitOrCloseStorage() {
    Open* h = Any([](Open& o) { return o.storage && o.parent != nullptr; });
    if (h == nullptr) return;
    // A storage with open children is kept open, since their entries point at it.
    const bool close = Coin() && !HasOpenChildren(h);
    // The commit is left out only for a transacted storage that is about to close, and then for
    // half of them. That is the case in which its changes must be lost.
    if (!h->transacted || !close || Coin()) {
      _trace << "commit " << Where(h) << "\n";
      ASSERT_EQ(S_OK, h->stg->Commit(0));
      if (h->transacted) View(h->parent)->kids[h->name] = h->working;
    }
    if (close) {
      if (!h->transacted) {
        // This follows the commit above, so a direct storage that closes commits twice in a row.
        // The second has nothing to add to the model.
        _trace << "commit " << Where(h) << "\n";
        ASSERT_EQ(S_OK, h->stg->Commit(0));
      }
      _trace << "release " << Where(h) << "\n";
      h->stg->Release();
      Remove(h);
    }
  }

  void DestroyChild() {
    Open* s = Any([](Open& o) { return o.storage; });
    std::u16string name;
    // Open children are left out. A storage closes only after its own children, so nothing below
    // the chosen name is open either.
    if (s == nullptr || !ChildName(s, true, &name)) return;
    _trace << "destroy " << Where(s) << " " << Narrow(name) << "\n";
    ASSERT_EQ(S_OK, s->stg->DestroyElement(name.c_str()));
    View(s)->kids.erase(name);
  }

  void RenameChild() {
    Open* s = Any([](Open& o) { return o.storage; });
    if (s == nullptr) return;
    std::vector<std::u16string> present;
    // Unlike for destroying, open children may be chosen here, since a rename is allowed while the
    // child is in use.
    for (const auto& kid : View(s)->kids) present.push_back(kid.first);
    std::u16string to;
    if (present.empty() || !ChildName(s, false, &to)) return;
    const std::u16string from = present[Pick(static_cast<uint32_t>(present.size()))];
    _trace << "rename " << Where(s) << " " << Narrow(from) << " " << Narrow(to) << "\n";
    ASSERT_EQ(S_OK, s->stg->RenameElement(from.c_str(), to.c_str()));
    Node moved = View(s)->kids[from];
    View(s)->kids.erase(from);
    View(s)->kids[to] = moved;
    // The opening must take the new name, or View would look up the old one and create an empty
    // entry there. Openings further down refer to it by pointer and need no change.
    if (Open* o = OpenedAs(s, from)) o->name = to;
  }

  void ListStorage() {
    Open* s = Any([](Open& o) { return o.storage; });
    if (s == nullptr) return;
    _trace << "list " << Where(s) << "\n";
    std::map<std::string, std::pair<uint32_t, uint64_t>> expected;
    for (const auto& kid : View(s)->kids) {
      Open* o = OpenedAs(s, kid.first);
      uint64_t size = 0;
      // An open stream is expected with its own current size, even if transacted and uncommitted:
      // 5 bytes committed and 12 in the opening are listed as 12. A closed one has the size in the
      // parent's view.
      if (!kid.second.storage) size = (o != nullptr ? *Data(o) : kid.second.data).size();
      expected[Narrow(kid.first)] = {kid.second.storage ? STGTY_STORAGE : STGTY_STREAM, size};
    }
    std::map<std::string, std::pair<uint32_t, uint64_t>> listed;
    HRESULT rc = E_FAIL;
    for (const Listed& l : List(s->stg, &rc)) {
      // Sizes of storages are set to 0 on both sides and so are not compared. The maps are sorted
      // by name, so the order of the listing does not matter here.
      listed[Narrow(l.name)] = {l.type, l.type == STGTY_STORAGE ? 0 : l.size};
    }
    ASSERT_EQ(S_OK, rc);
    ASSERT_EQ(expected, listed);
  }

  // Direct storages write their lists of children, then the root commits.
  void CommitRoot() {
    std::vector<Open*> direct;
    for (Open& o : _opens)
      if (o.storage && !o.transacted && o.parent != nullptr) direct.push_back(&o);
    // Deepest first, so /P/Q writes its list before /P writes the one that holds it. The root
    // comes last.
    std::sort(direct.begin(), direct.end(), [](Open* x, Open* y) { return x->depth > y->depth; });
    for (Open* o : direct) {
      _trace << "commit " << Where(o) << "\n";
      ASSERT_EQ(S_OK, o->stg->Commit(0));
    }
    _trace << "commit /\n";
    ASSERT_EQ(S_OK, _root->stg->Commit(0));
    // Takes what the root sees, so changes that a transacted opening has not yet committed upwards
    // are not expected to be saved.
    _committed = *View(_root);
  }

  // Releases the deepest opening first, so a child never outlives its parent's entry. The root has
  // the smallest depth and comes up only when it is alone. Afterwards _root points at nothing
  // until AdoptRoot runs again.
  void ReleaseAll() {
    while (!_opens.empty()) {
      Open* deepest = nullptr;
      for (Open& o : _opens)
        if (deepest == nullptr || o.depth > deepest->depth) deepest = &o;
      if (deepest->parent == nullptr) break;  // the root is the document's
      if (deepest->stm != nullptr) deepest->stm->Release();
      if (deepest->stg != nullptr) deepest->stg->Release();
      Remove(deepest);
    }
    _opens.clear();
  }

  void Reopen() {
    _trace << "reopen\n";
    // Nothing is committed first, so all work since the last root commit is dropped. The model
    // follows by going back to _committed, and the tree read from the library must equal it.
    ReleaseAll();
    ASSERT_EQ(S_OK, _doc.Reopen(RootMode()));
    _live = _committed;
    AdoptRoot();
    Node held;
    ASSERT_EQ(S_OK, ReadTree(_doc.root(), &held));
    ASSERT_TRUE(held == _committed);
  }

  std::mt19937 _random;
  bool _transactedRoot;
  MemDoc _doc;
  // A list and not a vector, because entries and _root hold pointers to its elements, which must
  // survive additions and removals.
  std::list<Open> _opens;
  Open* _root = nullptr;
  Node _live;       // what a direct root sees
  Node _committed;  // what the last root commit saved
  // One line per call made, so a failure can be followed step by step from the start of the run.
  std::ostringstream _trace;
};

struct SequenceCase {
  const char* name;
  bool transactedRoot;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class RandomSequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(RandomSequences, HostSeesWhatTheModelSays) {
  // Each seed gets a new document and 200 steps, up to 60000 steps per case. The loop ends at the
  // first failing seed, and the scoped trace puts its number into the message.
  for (uint32_t seed = 1; seed <= 300 && !HasFailure(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Sequence(seed, GetParam().transactedRoot).Run(200);
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, RandomSequences,
                         ::testing::Values(SequenceCase{"DirectRoot", false},
                                           SequenceCase{"TransactedRoot", true}),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                           // Used by gtest as the last part of the test's name, so it must be
                           // unique among the cases and free of spaces.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
