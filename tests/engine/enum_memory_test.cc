// An enumerator's Next and Clone when each of their allocations fails in
// turn: STG_E_INSUFFICIENTMEMORY, nothing leaked, the caller's records and
// clone pointer left clear, and the enumerator where it was.
//
// Names handed to callers come from the task allocator (malloc), the rest
// from new: the program's malloc and free are wrapped at link time and its
// new and delete rest on them, so both are counted and can fail here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "tests/engine/engine_fixture.h"

extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* p);

namespace {

constexpr int kTracked = 4096;
bool gArmed = false;
unsigned gCount = 0;
unsigned gFailAt = 0;
bool gFailed = false;
void* gLive[kTracked];
int gLiveCount = 0;

void Arm(unsigned failAt) {
  gCount = 0;
  gFailAt = failAt;
  gFailed = false;
  gLiveCount = 0;
  gArmed = true;
}

void Disarm() { gArmed = false; }

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  if (!gArmed) return __real_malloc(size);
  if (++gCount == gFailAt) {
    gFailed = true;
    return nullptr;
  }
  void* p = __real_malloc(size);
  if (p != nullptr && gLiveCount < kTracked) gLive[gLiveCount++] = p;
  return p;
}

extern "C" void __wrap_free(void* p) {
  for (int i = 0; i < gLiveCount; ++i) {
    if (gLive[i] == p) {
      gLive[i] = gLive[--gLiveCount];
      break;
    }
  }
  __real_free(p);
}

void* operator new(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kel {
namespace test {
namespace {

constexpr int kRecords = 3;

bool Clear(const STATSTG& record) {
  STATSTG zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&record, &zero, sizeof zero) == 0;
}

std::string NameOf(const STATSTG& record) {
  if (record.pwcsName == nullptr) return "<none>";
  std::u16string wide(record.pwcsName);
  return std::string(wide.begin(), wide.end());
}

class EnumMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, doc.Create());
    for (const char16_t* name : {u"a", u"bb", u"ccc"}) {
      ASSERT_EQ(S_OK, PutStream(doc.root(), name, "x"));
    }
    ASSERT_EQ(S_OK, doc.root()->EnumElements(0, nullptr, 0, &e));
  }
  void TearDown() override {
    Disarm();
    if (e != nullptr) e->Release();
  }
  // Every name the enumerator delivers from where it stands, sorted.
  std::string Rest(KELIEnumSTATSTG* from) {
    std::vector<std::string> names;
    STATSTG record;
    while (from->Next(1, &record, nullptr) == S_OK) {
      names.push_back(NameOf(record));
      KELNmdTaskMemFree(record.pwcsName);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += name + ";";
    return out;
  }

  MemDoc doc;
  KELIEnumSTATSTG* e = nullptr;
};

TEST_F(EnumMemory, NextThatRunsOutOfMemoryLeavesTheRecordsClearAndTheEnumeratorInPlace) {
  int failures = 0;
  for (unsigned n = 1; n < 50; ++n) {
    SCOPED_TRACE(n);
    STATSTG records[kRecords + 1];
    std::memset(records, 0xA5, sizeof records);  // what the caller had there
    uint32_t delivered = 77;
    Arm(n);
    HRESULT rc = e->Next(kRecords + 1, records, &delivered);
    Disarm();
    if (!gFailed) {
      // Every allocation of Next has been tried: this one succeeds.
      EXPECT_EQ(S_FALSE, rc);
      EXPECT_EQ(static_cast<uint32_t>(kRecords), delivered);
      for (int i = 0; i < kRecords; ++i) KELNmdTaskMemFree(records[i].pwcsName);
      EXPECT_TRUE(Clear(records[kRecords]));
      break;
    }
    ++failures;
    EXPECT_EQ(STG_E_INSUFFICIENTMEMORY, rc);
    EXPECT_EQ(0u, delivered);
    EXPECT_EQ(0, gLiveCount) << "names made before the failure were not freed";
    // Record n-1 is the one whose name could not be made.
    for (unsigned i = 0; i < n; ++i) EXPECT_TRUE(Clear(records[i])) << "record " << i;
  }
  EXPECT_EQ(kRecords, failures);  // one name copy a record
}

// Records past the one whose name could not be made keep what the caller had
// there, so a caller that frees every record's name after a failure frees
// pointers it never received. Disabled until Next clears them.
TEST_F(EnumMemory, NextThatRunsOutOfMemoryClearsTheRecordsItNeverReached) {
  STATSTG records[kRecords + 1];
  std::memset(records, 0xA5, sizeof records);
  Arm(1);
  EXPECT_EQ(STG_E_INSUFFICIENTMEMORY, e->Next(kRecords + 1, records, nullptr));
  Disarm();
  for (int i = 0; i <= kRecords; ++i) EXPECT_TRUE(Clear(records[i])) << "record " << i;
}

TEST_F(EnumMemory, NextAfterAFailureStillDeliversEveryRecord) {
  STATSTG record;
  Arm(1);
  EXPECT_EQ(STG_E_INSUFFICIENTMEMORY, e->Next(1, &record, nullptr));
  Disarm();
  EXPECT_EQ("a;bb;ccc;", Rest(e));
}

TEST_F(EnumMemory, CloneThatRunsOutOfMemoryLeavesNoClone) {
  // The clone starts where its source stands.
  STATSTG first;
  ASSERT_EQ(S_OK, e->Next(1, &first, nullptr));
  const std::string firstName = NameOf(first);
  KELNmdTaskMemFree(first.pwcsName);
  int failures = 0;
  for (unsigned n = 1; n < 50; ++n) {
    SCOPED_TRACE(n);
    KELIEnumSTATSTG* clone = reinterpret_cast<KELIEnumSTATSTG*>(0x1);
    Arm(n);
    HRESULT rc = e->Clone(&clone);
    Disarm();
    if (!gFailed) {
      ASSERT_EQ(S_OK, rc);
      ASSERT_NE(nullptr, clone);
      std::string rest = Rest(clone);
      clone->Release();
      EXPECT_EQ(std::string::npos, rest.find(firstName + ";"));
      EXPECT_EQ(rest, Rest(e));
      break;
    }
    ++failures;
    EXPECT_EQ(STG_E_INSUFFICIENTMEMORY, rc);
    EXPECT_EQ(nullptr, clone);
    EXPECT_EQ(0, gLiveCount) << "what the clone took was not freed";
  }
  // The records, a name for each and the enumerator itself.
  EXPECT_EQ(kRecords + 2, failures);
}

}  // namespace
}  // namespace test
}  // namespace kel
