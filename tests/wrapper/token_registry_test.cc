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
    // The local reference on the inner storage is dropped right after wrapping, so the tests work
    // through _storage alone, whose count starts at 1.
    ASSERT_EQ(KELNmdOpenOnILockBytes(_bytes, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                     nullptr, 0, &inner),
              S_OK);
    _storage = new ProbeStorage(inner);
    inner->Release();
  }
  // Each test must close its roots and revoke its tokens before it ends: a reference still held by
  // either would show here as a count above 1. The storage goes before the bytes it was opened on.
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
  // Eight digits and the terminating zero.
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
  // The registration outlives the root: the count falls from 3 to 2, not to 1, and only the revoke
  // gives up the registry's share.
  EXPECT_EQ(_storage->RefCount(), 2u);

  EXPECT_EQ(KELNmdRevokeStorageToken(token), S_OK);
  EXPECT_EQ(_storage->RefCount(), 1u);
  // A non-null filler, so that the null check below proves the failing open itself clears the
  // pointer.
  root = reinterpret_cast<KELNmdStorage*>(1);
  EXPECT_EQ(KELNmdStorage::OpenRootStg(PathOf(token).c_str(), STGM_READWRITE, root, 0),
            STG_E_FILENOTFOUND);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(KELNmdRevokeStorageToken(token), STG_E_FILENOTFOUND);
}

// Revoking works with the bare digits, as above, and with the "ISTO:" prefix in front of them.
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
  // The cast keeps the low 32 bits and %08x pads to eight digits, so 0x7f12a4b0c8d0 gives
  // "a4b0c8d0". The result is well formed and can only be refused because nobody registered it.
  snprintf(address, sizeof address, "%08x",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(_storage)));
  std::u16string byAddress = u"ISTO:";
  for (const char* c = address; *c != 0; ++c) byAddress.push_back(static_cast<char16_t>(*c));
  // Well-formed but unregistered digits and malformed ones share one answer, so a caller cannot
  // tell the two cases apart.
  const std::u16string paths[] = {byAddress,        u"ISTO:",         u"ISTO:zz",
                                  u"ISTO:ffffffff", u"ISTO:00000000", u"ISTO:-1"};
  for (const std::u16string& path : paths) {
    KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
    EXPECT_EQ(KELNmdStorage::OpenRootStg(path.c_str(), STGM_READ, root, 0), STG_E_FILENOTFOUND);
    EXPECT_EQ(root, nullptr);
  }
  // A refused open must not leave a reference behind.
  EXPECT_EQ(_storage->RefCount(), 1u);
}

TEST(TokenRegistryTest, NullArgumentsAreRefused) {
  // The filler 'x' shows that a refused registration still writes an empty token.
  KELCHAR token[9] = {u'x', 0};
  EXPECT_EQ(KELNmdRegisterStorageToken(nullptr, token), STG_E_INVALIDPARAMETER);
  EXPECT_EQ(token[0], 0);
  EXPECT_EQ(KELNmdRevokeStorageToken(nullptr), STG_E_INVALIDPARAMETER);
  // Null is a bad argument, but an empty string is treated as a token that names nothing.
  EXPECT_EQ(KELNmdRevokeStorageToken(u""), STG_E_FILENOTFOUND);
}

TEST(TokenRegistryTest, DigitsAreExactlyEightHexadecimalDigitsAndNothingAfter) {
  uint32_t value = 0;
  EXPECT_TRUE(wrapper::ParseTokenDigits(u"0000001a", &value));
  EXPECT_EQ(value, 0x1au);
  EXPECT_TRUE(wrapper::ParseTokenDigits(u"ABCDEF12", &value));
  EXPECT_EQ(value, 0xABCDEF12u);
  // The value still holds 0xABCDEF12 on entry, so the first round proves that a failed parse
  // resets it to 0. "g1000000" and "0000 001" have the right length and fail on a single
  // character; "0000000100" has only valid digits but ten of them.
  for (const char16_t* wrong : {u"ABCDEF12345", u"0000001a.k3", u"00000001/../../etc/passwd",
                                u"1", u"7/x", u"0000000100", u"g1000000", u"", u"0000 001"}) {
    EXPECT_FALSE(wrapper::ParseTokenDigits(wrong, &value)) << std::u16string(wrong).size();
    EXPECT_EQ(value, 0u);
  }
  KELCHAR out[9];
  // Formatting keeps leading zeros and writes lower case, while parsing accepts either case.
  wrapper::FormatTokenDigits(0x00ab01ffu, out);
  EXPECT_EQ(std::u16string(out), u"00ab01ff");
  // Only the prefix counts here, colon included and case-sensitive: "ISTO:1" is a token path
  // although its single digit would not parse.
  EXPECT_TRUE(wrapper::IsTokenPath(u"ISTO:1"));
  EXPECT_FALSE(wrapper::IsTokenPath(u"isto:1"));
  EXPECT_FALSE(wrapper::IsTokenPath(u"ISTO"));
}

// Tokens come from the system's random source: neither counted up from 1 nor
// guessable from the ones given out before.
TEST_F(TokenTest, TokensAreNotASequence) {
  std::vector<std::u16string> tokens;
  std::set<uint32_t> values;
  // One storage may be registered many times; every registration has its own token, and all must
  // be revoked for TearDown to find the count at 1.
  for (int i = 0; i < 32; ++i) {
    KELCHAR token[9];
    ASSERT_EQ(KELNmdRegisterStorageToken(_storage, token), S_OK);
    tokens.push_back(token);
    uint32_t value = 0;
    ASSERT_TRUE(wrapper::ParseTokenDigits(token, &value));
    values.insert(value);
  }
  EXPECT_EQ(32u, values.size());
  // The set is sorted, so this is greatest minus least and cannot wrap. Tokens counted up one by
  // one would span just 31.
  EXPECT_GT(*values.rbegin() - *values.begin(), 1000u);
  EXPECT_EQ(0u, values.count(1));
  for (const std::u16string& token : tokens) EXPECT_EQ(KELNmdRevokeStorageToken(token.c_str()), S_OK);
}

TEST_F(TokenTest, PathsThatGoOnAfterTheDigitsOpenNothing) {
  KELCHAR token[9];
  ASSERT_EQ(KELNmdRegisterStorageToken(_storage, token), S_OK);
  // The token is live during these opens, so only the tail can be the reason for the refusal.
  for (const char16_t* tail : {u".k3", u"/../../etc/passwd", u"0", u" "}) {
    KELNmdStorage* root = reinterpret_cast<KELNmdStorage*>(1);
    EXPECT_EQ(KELNmdStorage::OpenRootStg((PathOf(token) + tail).c_str(), STGM_READ, root, 0),
              STG_E_FILENOTFOUND);
    EXPECT_EQ(root, nullptr);
  }
  KELNmdStorage* root = nullptr;
  // Two leading zeros leave the numeric value unchanged but make ten digits, so the length must be
  // checked, not just the value.
  EXPECT_EQ(KELNmdStorage::OpenRootStg((u"ISTO:00" + std::u16string(token)).c_str(), STGM_READ,
                                       root, 0),
            STG_E_FILENOTFOUND);
  EXPECT_EQ(KELNmdRevokeStorageToken(token), S_OK);
}

// A root asked for reading cannot change the storage behind the token, even
// through the interface it hands out.
TEST_F(TokenTest, ReadOnlyRootOnATokenChangesNothing) {
  KELCHAR token[9];
  ASSERT_EQ(KELNmdRegisterStorageToken(_storage, token), S_OK);
  KELNmdStorage* root = nullptr;
  ASSERT_EQ(KELNmdStorage::OpenRootStg(PathOf(token).c_str(), STGM_READ, root, 0), S_OK);
  KELNmdStream* stream = nullptr;
  EXPECT_NE(root->OpenStream(u"new", STGM_READWRITE, stream), S_OK);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(root->DestroyElement(u"s"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"s", u"t"), STG_E_ACCESSDENIED);
  KELIStorage* raw = root->GetPtrToStgInf();
  ASSERT_NE(raw, nullptr);
  // Unlike a root opened for writing, which hands out the registered storage itself, this one
  // hands out a different object that refuses changes.
  EXPECT_NE(raw, static_cast<KELIStorage*>(_storage));
  KELIFStream* s = nullptr;
  // Calls that ask for write access in their mode fail with STG_E_INVALIDFLAG; changes that carry
  // no mode, such as SetClass, fail with STG_E_ACCESSDENIED.
  EXPECT_EQ(raw->CreateStream(u"new", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s),
            STG_E_INVALIDFLAG);
  EXPECT_EQ(raw->OpenStream(u"s", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &s),
            STG_E_INVALIDFLAG);
  KELIStorage* sub = nullptr;
  EXPECT_EQ(raw->CreateStorage(u"d", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub),
            STG_E_INVALIDFLAG);
  const GUID clsid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(raw->SetClass(clsid), STG_E_ACCESSDENIED);
  STATSTG stat;
  ASSERT_EQ(raw->Stat(&stat, STATFLAG_NONAME), S_OK);
  // The low four bits of grfMode hold the access mode, and STGM_READ is 0 there.
  EXPECT_EQ(stat.grfMode & 0xFu, static_cast<uint32_t>(STGM_READ));
  ASSERT_EQ(raw->OpenStream(u"s", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s), S_OK);
  char buffer[32];
  uint32_t got = 0;
  EXPECT_EQ(s->Read(buffer, sizeof buffer, &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "token bytes");
  EXPECT_EQ(s->Write("x", 1, &got), STG_E_ACCESSDENIED);
  s->Release();
  EXPECT_EQ(root->Close(0), S_OK);
  EXPECT_EQ(KELNmdRevokeStorageToken(token), S_OK);
  // The outcome is read through the registered storage, not the read-only interface, so a change
  // that slipped past the refusals would show.
  KELIFStream* left = nullptr;
  EXPECT_EQ(_storage->OpenStream(u"new", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &left),
            STG_E_FILENOTFOUND);
  ASSERT_EQ(_storage->OpenStream(u"s", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &left), S_OK);
  EXPECT_EQ(left->Read(buffer, sizeof buffer, &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "token bytes");
  left->Release();
}

TEST_F(TokenTest, ThreadsRegisteringAtOnceGetDistinctTokens) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // Sized before the threads start, and each thread appends only to its own inner list, so the
  // lists need no lock.
  std::vector<std::vector<std::u16string>> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &tokens] {
      for (int i = 0; i < kEach; ++i) {
        KELCHAR token[9];
        // A failed registration adds nothing and surfaces later as a shortfall in the count.
        if (KELNmdRegisterStorageToken(_storage, token) == S_OK) tokens[t].push_back(token);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::u16string> distinct;
  for (const auto& list : tokens) distinct.insert(list.begin(), list.end());
  // 8 threads times 50 tokens make 400; a duplicate or a failure would leave fewer.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::u16string& token : distinct)
    EXPECT_EQ(KELNmdRevokeStorageToken(token.c_str()), S_OK);
}

}  // namespace
}  // namespace test
}  // namespace kel
