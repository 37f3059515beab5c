// The calls the scripted workload does not make, under the same allocation
// hook: documents in files (create, probe, open, safe save of a path), class
// ids, a copy into a memory document, examination of the layout and verification, storage
// tokens. Every failed allocation comes back as a result code (never as an
// exception through an exported function), nothing leaks, and the file holds
// one of its two saved states, found as docs/safe-save.md says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"
#include "kelsyscompfile/storage.h"
#include "kelsyscompfile/storage_tokens.h"
#include "tests/reliability/safe_save_recovery.h"
#include "tests/reliability/workload.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_dump.h"

namespace kel {
namespace test {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr CLSID kCls = {0xC1A55000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Walks a whole tree without allocating anything of its own: every name,
// every storage's Stat, every stream's bytes read through a fixed buffer.
HRESULT Walk(KELIStorage* stg, int depth) {
  if (depth > 8) return STG_E_DOCFILECORRUPT;
  Ref<KELIEnumSTATSTG> e;
  HRESULT rc = stg->EnumElements(0, nullptr, 0, e.out());
  if (rc != S_OK) return rc;
  for (;;) {
    STATSTG st;
    KELNmdClearStatStg(&st);
    rc = e->Next(1, &st, nullptr);
    if (rc == S_FALSE) return S_OK;
    if (rc != S_OK) return rc;
    KELCHAR name[64] = {};
    for (int i = 0; i < 63 && st.pwcsName != nullptr && st.pwcsName[i] != 0; ++i) {
      name[i] = st.pwcsName[i];
    }
    KELNmdTaskMemFree(st.pwcsName);
    if (st.type == STGTY_STORAGE) {
      Ref<KELIStorage> sub;
      rc = stg->OpenStorage(name, nullptr, kRead, nullptr, 0, sub.out());
      if (rc == S_OK) rc = Walk(sub.get(), depth + 1);
    } else {
      Ref<KELIFStream> s;
      rc = stg->OpenStream(name, nullptr, kRead, 0, s.out());
      char buffer[512];
      uint32_t read = 1;
      while (rc == S_OK && read != 0) rc = s->Read(buffer, sizeof buffer, &read);
    }
    if (rc != S_OK) return rc;
  }
}

void CountFault(void* context, const KELNmdContainerFault*) { ++*static_cast<int*>(context); }

// A wrong answer of a step that still worked: reported with the hook
// disarmed, so that the report itself cannot fail.
void Wrong(const char* what) {
  ArmAllocHook(false);
  ADD_FAILURE() << what;
}

// Everything one run works on; paths and contents are made before it is armed.
struct Files {
  std::u16string path;
  std::string first, second, third;
  KELILockBytes* memory = nullptr;  // the copy's document, kept for the examination
  KELIStorage* memoryRoot = nullptr;
  ~Files() {
    if (memoryRoot != nullptr) memoryRoot->Release();
    if (memory != nullptr) memory->Release();
  }
};

struct FileStep {
  const char* name;
  HRESULT (*run)(Files&);
};

const FileStep kFileSteps[] = {
    {"create a file",
     [](Files& f) {
       Ref<KELIStorage> root;
       HRESULT rc = KELNmdCreateDocFile(f.path.c_str(), kRW | STGM_CREATE, 0, root.out());
       if (rc != S_OK) return rc;
       if ((rc = PutStream(root.get(), u"first", f.first)) != S_OK) return rc;
       Ref<KELIStorage> sub;
       if ((rc = root->CreateStorage(u"sub", kRW, 0, 0, sub.out())) != S_OK) return rc;
       if ((rc = KELWriteClassStg(sub.get(), kCls)) != S_OK) return rc;
       if ((rc = PutStream(sub.get(), u"second", f.second)) != S_OK) return rc;
       if ((rc = sub->Commit(0)) != S_OK) return rc;
       return root->Commit(0);
     }},
    {"probe the file",
     [](Files& f) {
       HRESULT rc = KELNmdIsStorageFile(f.path.c_str());
       return rc == S_FALSE ? STG_E_FILENOTFOUND : rc;
     }},
    {"open, walk and read class ids",
     [](Files& f) {
       Ref<KELIStorage> root;
       HRESULT rc = KELNmdOpenStorage(f.path.c_str(), nullptr, kRead, nullptr, 0, root.out());
       if (rc != S_OK) return rc;
       if ((rc = Walk(root.get(), 0)) != S_OK) return rc;
       Ref<KELIStorage> sub;
       rc = root->OpenStorage(u"sub", nullptr, kRead, nullptr, 0, sub.out());
       if (rc != S_OK) return rc;
       CLSID clsid = {};
       if ((rc = KELReadClassStg(sub.get(), &clsid)) != S_OK) return rc;
       if (std::memcmp(&clsid, &kCls, sizeof clsid) != 0) {
         Wrong("the class id read back is not the one written");
       }
       Ref<KELIFStream> s;
       if ((rc = sub->OpenStream(u"second", nullptr, kRead, 0, s.out())) != S_OK) return rc;
       // Streams have no class id: refused, and the class id read is left alone.
       rc = KELReadClassStm(s.get(), &clsid);
       if (rc != STG_E_UNIMPLEMENTEDFUNCTION) Wrong("KELReadClassStm did not refuse");
       if (std::memcmp(&clsid, &kCls, sizeof clsid) != 0) {
         Wrong("KELReadClassStm changed the class id it was given");
       }
       return S_OK;
     }},
    {"copy into a memory document",
     [](Files& f) {
       Ref<KELIStorage> root;
       HRESULT rc = KELNmdOpenStorage(f.path.c_str(), nullptr, kRead, nullptr, 0, root.out());
       if (rc != S_OK) return rc;
       if ((rc = KELNmdCreateMemILockBytes(&f.memory, nullptr, 0, 1)) != S_OK) return rc;
       rc = KELNmdCreateOnILockBytes(f.memory, kRW | STGM_CREATE, 0, &f.memoryRoot);
       if (rc != S_OK) return rc;
       // The storage objects leave CopyTo to the wrapper's recursive copy.
       KELNmdStorage* from = nullptr;
       if ((rc = KELNmdStorage::OpenRootStg(root.get(), from)) != S_OK) return rc;
       KELNmdStorage* to = nullptr;
       rc = KELNmdStorage::OpenRootStg(f.memoryRoot, to);
       if (rc == S_OK) {
         rc = from->CopyTo(0, nullptr, nullptr, to);
         to->Close(0);
       }
       from->Close(0);
       return rc != S_OK ? rc : f.memoryRoot->Commit(0);
     }},
    {"examine and verify",
     [](Files& f) {
       KELNmdContainerInfo info;
       HRESULT rc = KELNmdInspectContainer(f.memory, &info);
       if (rc != S_OK) return rc;
       int faults = 0;
       rc = KELNmdVerifyContainer(f.memory, CountFault, &faults);
       if (rc == S_OK && faults != 0) rc = STG_E_DOCFILECORRUPT;
       return rc;
     }},
    {"a root on a token",
     [](Files& f) {
       KELCHAR token[9];
       HRESULT rc = KELNmdRegisterStorageToken(f.memoryRoot, token);
       if (rc != S_OK) return rc;
       KELCHAR path[16] = {u'I', u'S', u'T', u'O', u':'};
       std::memcpy(path + 5, token, sizeof token);
       KELNmdStorage* root = nullptr;
       rc = KELNmdStorage::OpenRootStg(path, STGM_READWRITE, root, 0);
       if (rc == S_OK) {
         STATSTG st;
         KELNmdClearStatStg(&st);
         for (short restart = 1; rc == S_OK; restart = 0) {
           rc = root->EnumElements(&st, restart);
           if (rc == S_OK) KELNmdTaskMemFree(st.pwcsName);
         }
         if (rc == S_FALSE) rc = S_OK;
         root->Close(0);
       }
       HRESULT revoked = KELNmdRevokeStorageToken(token);
       return rc != S_OK ? rc : revoked;
     }},
    {"safe save of the path",
     [](Files& f) {
       KELNmdStorage* root = nullptr;
       HRESULT rc = KELNmdStorage::OpenRootStg(f.path.c_str(), STGM_READWRITE, root, 1);
       if (rc != S_OK) return rc;
       rc = WrapperWrite(root, u"first", f.third);
       if (rc == S_OK) rc = root->DestroyElement(u"sub");
       if (rc != S_OK) {
         root->Close(1);
         return rc;
       }
       return root->Close(0);
     }},
};

// The index of the safe save among the steps.
constexpr size_t kSafeSaveStep = 6;

// What the file holds after a run that stopped at `failedStep`: nothing
// committed before the first commit, the created tree until the safe save,
// either tree during it, the saved tree after it.
std::string CheckFile(const TempDir& dir, size_t failedStep, size_t steps, const std::string& first,
                      const std::string& second, const std::string& third) {
  TreeDump created;
  created["/"] = StorageValue(CLSID{});
  created["/first"] = StreamValue(first);
  created["/sub"] = StorageValue(kCls);
  created["/sub/second"] = StreamValue(second);
  TreeDump saved;
  saved["/"] = StorageValue(CLSID{});
  saved["/first"] = StreamValue(third);
  std::string bytes;
  TreeDump found;
  const bool exists = ReadWholeFile(dir.File("doc.kel"), &bytes);
  const HRESULT rc = exists ? DumpImage(bytes, &found) : STG_E_FILENOTFOUND;
  if (failedStep == 0) {
    return HoldsNothingCommitted(rc, found)
               ? ""
               : "a document opened with content though its commit failed";
  }
  if (rc != S_OK) return "the document does not open";
  const std::string faults = VerifyImage(bytes);
  if (!faults.empty()) return faults;
  const bool isCreated = found == created;
  const bool isSaved = found == saved;
  if (failedStep < kSafeSaveStep && isCreated) return "";
  if (failedStep == kSafeSaveStep && (isCreated || isSaved)) return "";
  if (failedStep == steps && isSaved) return "";
  return "the document holds\n" + Describe(found);
}

TEST(AllocationFailure, FilesAndTheOtherExportedCalls) {
  const size_t steps = sizeof kFileSteps / sizeof kFileSteps[0];
  std::map<std::string, int> failedAt;
  std::map<HRESULT, int> codes;
  uint64_t total = 0;
  int absorbed = 0;
  int staleBackups = 0;
  for (uint64_t n = 0;; ++n) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    size_t failedStep = steps;
    HRESULT failure = S_OK;
    {
      Files f;
      f.path = dir.WideFile("doc.kel");
      f.first = Pattern(21, 900);
      f.second = Pattern(22, 1500);
      f.third = Pattern(23, 1200);
      ResetAllocHook(n);
      for (size_t i = 0; i < steps && failedStep == steps; ++i) {
        HRESULT rc = E_FAIL;
        ArmAllocHook(true);
        try {
          rc = kFileSteps[i].run(f);
        } catch (...) {
          ArmAllocHook(false);
          ADD_FAILURE() << "an exception left the library during " << kFileSteps[i].name
                        << " (allocation " << n << ")";
        }
        ArmAllocHook(false);
        if (rc != S_OK) {
          failedStep = i;
          failure = rc;
        }
      }
      if (n == 0) total = AllocationsCounted();
      ResetAllocHook(0);
    }
    if (n == 0) {
      EXPECT_EQ("", CheckFile(dir, failedStep, steps, Pattern(21, 900), Pattern(22, 1500),
                              Pattern(23, 1200)));
      ASSERT_EQ(steps, failedStep) << kFileSteps[failedStep].name << " " << std::hex << failure;
      ASSERT_GT(total, 0u);
      continue;
    }
    const std::string where = failedStep < steps ? kFileSteps[failedStep].name : "(none)";
    ++failedAt[where];
    if (failedStep == steps) {
      ++absorbed;
    } else {
      ++codes[failure];
    }
    EXPECT_TRUE(failedStep == steps || KEL_FAILED(failure))
        << "allocation " << n << " at " << where << ": " << failure;
    EXPECT_EQ("", CheckFile(dir, failedStep, steps, Pattern(21, 900), Pattern(22, 1500),
                            Pattern(23, 1200)))
        << "allocation " << n << " at " << where;
    // A safe save whose last clean-up failed may leave its backup beside the
    // saved document, which a host deletes as stale; nothing else stays.
    const Recovery recovery = RecoverSafeSave(dir.Path(), "doc.kel");
    EXPECT_NE(Recovery::kMovedBack, recovery) << "allocation " << n << " at " << where;
    if (recovery == Recovery::kStaleBackup) ++staleBackups;
    std::vector<std::string> left = FolderNames(dir.Path());
    left.erase(std::remove(left.begin(), left.end(), "doc.kel"), left.end());
    EXPECT_EQ(std::vector<std::string>(), left) << "allocation " << n << " at " << where;
    if (::testing::Test::HasFailure() || n >= total) break;
  }
  std::printf(
      "allocation failure, files and other calls: %llu allocations failed in turn, %d "
      "absorbed, %d stale backups left;",
      static_cast<unsigned long long>(total), absorbed, staleBackups);
  for (const auto& f : failedAt) std::printf(" %s %d;", f.first.c_str(), f.second);
  for (const auto& c : codes) std::printf(" %08x x%d;", static_cast<unsigned>(c.first), c.second);
  std::printf("\n");
}

}  // namespace
}  // namespace test
}  // namespace kel
