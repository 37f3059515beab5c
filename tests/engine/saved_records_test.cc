// A save copies the entry records that did not change since the last block
// read or written, and encodes only the others: every record it keeps must be
// exactly what encoding its entry gives, after changes of every kind spread
// over a large document.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kelsyscompfile/int_storage.h"
#include "src/container/catalogue_block.h"
#include "src/container/container.h"
#include "src/container/element.h"
#include "src/engine/storage_handle.h"
#include "tests/engine/engine_fixture.h"

namespace kel {
namespace test {
namespace {

constexpr GUID kClass = {0x5A5A5A5A, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

KELNmdContainer* ContainerOf(KELIStorage* root) {
  KELNmdStorageHandle* handle = static_cast<KELNmdIntStg*>(root)->handle;
  return handle != nullptr && handle->committed != nullptr ? handle->committed->container
                                                           : nullptr;
}

std::u16string Name(const char* prefix, int i) {
  std::string n = prefix + std::to_string(i);
  return std::u16string(n.begin(), n.end());
}

HRESULT Rewrite(KELIStorage* stg, const char16_t* name, const std::string& data, uint32_t mode) {
  KELIFStream* s = nullptr;
  HRESULT rc = stg->OpenStream(name, nullptr, mode, 0, &s);
  if (rc != S_OK) return rc;
  uint32_t written = 0;
  rc = s->Write(data.data(), static_cast<uint32_t>(data.size()), &written);
  if (rc == S_OK) rc = s->Commit(0);
  s->Release();
  return rc;
}

// Every entry that points into the saved block holds there what encoding
// it gives now; returns how many were checked.
int CheckSavedRecords(KELNmdContainer* c) {
  int checked = 0;
  c->catalogue.ForEach([&](KELNmdCatalogEntry* e) {
    if (e->element == nullptr || e->savedAt == KELNmdCatalogEntry::kNotSaved) return;
    ASSERT_LE(static_cast<uint64_t>(e->savedAt) + e->savedLength, c->savedSize);
    const uint32_t length =
        static_cast<uint32_t>(EntryRecordLength(e->name.get(), *e->element));
    ASSERT_EQ(length, e->savedLength) << e->id;
    std::unique_ptr<uint8_t[]> encoded(new uint8_t[length + kBlockTrailerSize]);
    BlockWriter writer(encoded.get(), length + kBlockTrailerSize);
    writer.Entry(e->parentId, e->stat, e->name.get(), *e->element);
    ASSERT_EQ(0, std::memcmp(encoded.get(), c->savedBlock.get() + e->savedAt, length)) << e->id;
    ++checked;
  });
  return checked;
}

TEST(SavedRecords, EveryKeptRecordIsWhatEncodingGivesAfterChangesSpreadOverTheDocument) {
  MemDoc doc;
  ASSERT_EQ(S_OK, doc.Create());
  for (int s = 0; s < 20; ++s) {
    KELIStorage* sub = nullptr;
    ASSERT_EQ(S_OK, doc.root()->CreateStorage(Name("dir", s).c_str(), kRW, 0, 0, &sub));
    for (int f = 0; f < 100; ++f) {
      ASSERT_EQ(S_OK, PutStream(sub, Name("f", f).c_str(), std::string(100 + f, 'a' + s % 26)));
    }
    sub->Release();
  }
  ASSERT_EQ(S_OK, doc.root()->Commit(0));

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(S_OK, doc.Reopen());
    // Changes of every kind, a few in each storage: rewritten, made, renamed,
    // destroyed, opened transacted and only read, a class set.
    for (int s = round; s < 20; s += 3) {
      KELIStorage* sub = nullptr;
      const uint32_t mode = s % 2 == 0 ? kRW : kRWT;
      ASSERT_EQ(S_OK, doc.root()->OpenStorage(Name("dir", s).c_str(), nullptr, mode, nullptr, 0,
                                              &sub));
      const uint32_t child = s % 2 == 0 ? kRW : kRWT;
      ASSERT_EQ(S_OK, Rewrite(sub, Name("f", 7 * s % 100).c_str(), "rewritten", child));
      ASSERT_EQ(S_OK, PutStream(sub, Name("new", round).c_str(), "new", child));
      sub->RenameElement(Name("f", 50 + s).c_str(), Name("renamed", round).c_str());
      sub->DestroyElement(Name("f", 90 + round).c_str());
      EXPECT_EQ(std::string(100 + 3, 'a' + s % 26), GetStream(sub, Name("f", 3).c_str(), kRWT));
      ASSERT_EQ(S_OK, sub->SetClass(kClass));
      ASSERT_EQ(S_OK, sub->Commit(0));
      sub->Release();
    }
    ASSERT_EQ(S_OK, doc.root()->Commit(0));
    KELNmdContainer* c = ContainerOf(doc.root());
    ASSERT_NE(nullptr, c);
    // Nearly every record was copied and checked, not only the changed ones.
    EXPECT_GT(CheckSavedRecords(c), 1900) << round;
  }
}

}  // namespace
}  // namespace test
}  // namespace kel
