// "ISTO:" tokens: only storages handed over and not withdrawn can be opened,
// and no token is ever taken for an address.
#include "src/wrapper/token_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "kelsyscompfile/storage_tokens.h"
#include "tests/wrapper/doc_tree.h"

namespace kel {
namespace test {
namespace {

// A memory document with one stream, as a storage the host holds.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _bytes = MakeMemDoc({{"s", "token bytes"}});
    ASSERT_NE(_bytes, nullptr);
    KELIStorage* inner = nullptr;
    ASSERT_EQ(KELNmdOpenOnILockBytes(_bytes, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                     nullptr, 0, &inner),
              S_OK);
    _storage = new ProbeStorage(inner);
    inner->Release();
  }
  void TearDown() override {
    EXPECT_EQ(_storage->RefCount(), 1u);
    _storage->Release();
    _bytes->Release();
  }
  std::u16string PathOf(const KELCHAR* token) { return std::u16string(u"ISTO:") + token; }

  KELILockBytes* _bytes = nullptr;
  ProbeStorage* _storage = nullptr;
};

TEST_F(TokenTest, RegisteredTokenOpensARootOnThatStorageUntilWithdrawn) {
  KELCHAR token[9];
  ASSERT_EQ(KELNmdRegisterStorageToken(_storage, token), S_OK);
  EXPECT_EQ(std::u16string(token).size(), 8u);
  EXPECT_EQ(_storage->RefCount(), 2u);  // the registry's reference

  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(PathOf(token).c_str(), STGM_READWRITE, root, 1), S_OK);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetPtrToStgInf(), static_cast<KELIStorage*>(_storage));
  EXPECT_EQ(_storage->RefCount(), 3u);  // the root's reference
  STATSTG stat;
  ASSERT_EQ(root->EnumElements(&stat, 0), S_OK);
  EXPECT_EQ(std::u16string(stat.pwcsName), u"s");
  KELNmdTaskMemFree(stat.pwcsName);
  EXPECT_EQ(root->Close(1), S_OK);  // releases only
  EXPECT_EQ(_storage->RefCount(), 2u);

  EXPECT_EQ(KELNmdRevokeStorageToken(token), S_OK);
  EXPECT_EQ(_storage->RefCount(), 1u);
  root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(PathOf(token).c_str(), STGM_READWRITE, root, 0),
            STG_E_FILENOTFOUND);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(KELNmdRevokeStorageToken(token), STG_E_FILENOTFOUND);
}

TEST_F(TokenTest, RevokeAcceptsTheWholePseudoPath) {
  KELCHAR token[9];
  ASSERT_EQ(KELNmdRegisterStorageToken(_storage, token), S_OK);
  EXPECT_EQ(KELNmdRevokeStorageToken(PathOf(token).c_str()), S_OK);
  EXPECT_EQ(_storage->RefCount(), 1u);
}

TEST_F(TokenTest, AddressLikeAndMalformedTokensOpenNothing) {
  // The storage's own address in hexadecimal names nothing: tokens are not
  // addresses.
  char address[32];
  snprintf(address, sizeof address, "%08x",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(_storage)));
  std::u16string byAddress = u"ISTO:";
  for (const char* c = address; *c != 0; ++c) byAddress.push_back(static_cast<char16_t>(*c));
  const std::u16string paths[] = {byAddress,        u"ISTO:",         u"ISTO:zz",
                                  u"ISTO:ffffffff", u"ISTO:00000000", u"ISTO:-1"};
  for (const std::u16string& path : paths) {
    KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
    EXPECT_EQ(KELNmdStorage::OpenRootStg(path.c_str(), STGM_READ, root, 0), STG_E_FILENOTFOUND);
    EXPECT_EQ(root, nullptr);
  }
  EXPECT_EQ(_storage->RefCount(), 1u);
}

TEST(TokenRegistryTest, NullArgumentsAreRefused) {
  KELCHAR token[9] = {u'x', 0};
  EXPECT_EQ(KELNmdRegisterStorageToken(nullptr, token), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(token[0], 0);
  EXPECT_EQ(KELNmdRevokeStorageToken(nullptr), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(KELNmdRevokeStorageToken(u""), STG_E_FILENOTFOUND);
}

TEST(TokenRegistryTest, DigitsAreReadAsAtMostEightHexadecimalDigits) {
  uint32_t value = 0;
  EXPECT_TRUE(wrapper::ParseTokenDigits(u"0000001a", &value));
  EXPECT_EQ(value, 0x1au);
  EXPECT_TRUE(wrapper::ParseTokenDigits(u"ABCDEF12345", &value));
  EXPECT_EQ(value, 0xABCDEF12u);
  EXPECT_TRUE(wrapper::ParseTokenDigits(u"7/x", &value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(wrapper::ParseTokenDigits(u"g1", &value));
  KELCHAR out[9];
  wrapper::FormatTokenDigits(0x00ab01ffu, out);
  EXPECT_EQ(std::u16string(out), u"00ab01ff");
  EXPECT_TRUE(wrapper::IsTokenPath(u"ISTO:1"));
  EXPECT_FALSE(wrapper::IsTokenPath(u"isto:1"));
  EXPECT_FALSE(wrapper::IsTokenPath(u"ISTO"));
}

TEST_F(TokenTest, ThreadsRegisteringAtOnceGetDistinctTokens) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<std::u16string>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &tokens] {
      for (int i = 0; i < kEach; ++i) {
        KELCHAR token[9];
        if (KELNmdRegisterStorageToken(_storage, token) == S_OK) tokens[t].push_back(token);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::u16string> distinct;
  for (const auto& list : tokens) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::u16string& token : distinct)
    EXPECT_EQ(KELNmdRevokeStorageToken(token.c_str()), S_OK);
}

}  // namespace
}  // namespace test
}  // namespace kel
