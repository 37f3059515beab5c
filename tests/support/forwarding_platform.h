// A platform that hands every call to the one in use when it was made, so a
// test can override just the calls it wants to fail. It installs itself for
// its lifetime and puts the previous platform back when it goes.
#ifndef TESTS_SUPPORT_FORWARDING_PLATFORM_H_
#define TESTS_SUPPORT_FORWARDING_PLATFORM_H_

#include "src/platform/platform.h"

namespace kel {
namespace test {

// Overrides the platform's calls with ones that pass the same arguments on and hand back the
// result unchanged, so a derived class starts from normal behaviour and alters what it overrides.
// The constructor saves the platform in force and then installs this object; the destructor
// reinstalls the saved one. Instances may nest, each forwarding to the one before it, and must
// then be destroyed in reverse order of creation, as scoped locals are.
class ForwardingPlatform : public platform::Platform {
 public:
  // The initializer runs before the body, so Get() is asked while the earlier platform is still
  // installed. Asked afterwards, it could yield this object, and a forwarded call would then call
  // itself without end. A derived class is not yet constructed when the body runs, so a call
  // arriving before its constructor starts gets the plain forwarding version.
  ForwardingPlatform() : _real(&platform::Platform::Get()) {
    platform::Platform::SetForTesting(this);
  }
  // By now a derived class's members are gone, and calls dispatch to the versions here until the
  // saved platform is back in place.
  ~ForwardingPlatform() override { platform::Platform::SetForTesting(_real); }
  // A copy would share _real, and its destructor would reinstall that platform a second time,
  // perhaps while the original is still meant to be in force.
  ForwardingPlatform(const ForwardingPlatform&) = delete;
  ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

  // Lets a test reach the earlier platform directly, past the overrides of the derived class, for
  // instance to set up or inspect files while calls are made to fail.
  platform::Platform& Real() { return *_real; }

  // The real platform fills *handle. An override that returns an error without forwarding has to
  // set the out parameters itself if its caller reads them after a failure.
  int32_t OpenFile(const KELCHAR* path, platform::FileAccess access,
                   platform::FileDisposition disposition, platform::FileHandle* handle) override {
    return _real->OpenFile(path, access, disposition, handle);
  }
  int32_t LockFile(platform::FileHandle handle, bool exclusive) override {
    return _real->LockFile(handle, exclusive);
  }
  int32_t UnlockFile(platform::FileHandle handle) override { return _real->UnlockFile(handle); }
  int32_t CloseFile(platform::FileHandle handle) override { return _real->CloseFile(handle); }
  int32_t ReadFileAt(platform::FileHandle handle, uint64_t offset, void* buffer, uint32_t count,
                     uint32_t* read) override {
    return _real->ReadFileAt(handle, offset, buffer, count, read);
  }
  int32_t WriteFileAt(platform::FileHandle handle, uint64_t offset, const void* buffer,
                      uint32_t count, uint32_t* written) override {
    return _real->WriteFileAt(handle, offset, buffer, count, written);
  }
  int32_t TruncateFile(platform::FileHandle handle, uint64_t size) override {
    return _real->TruncateFile(handle, size);
  }
  int32_t GetFileSize(platform::FileHandle handle, uint64_t* size) override {
    return _real->GetFileSize(handle, size);
  }
  int32_t GetFileTimes(platform::FileHandle handle, platform::FileTimes* times) override {
    return _real->GetFileTimes(handle, times);
  }
  int32_t SyncFile(platform::FileHandle handle) override { return _real->SyncFile(handle); }
  int32_t MoveFile(const KELCHAR* source, const KELCHAR* target) override {
    return _real->MoveFile(source, target);
  }
  int32_t DeleteFile(const KELCHAR* path) override { return _real->DeleteFile(path); }
  int32_t CopyFileSecurity(const KELCHAR* source, const KELCHAR* target) override {
    return _real->CopyFileSecurity(source, target);
  }
  int32_t LinkFile(const KELCHAR* existing, const KELCHAR* newName) override {
    return _real->LinkFile(existing, newName);
  }
  int32_t ReplaceFile(const KELCHAR* source, const KELCHAR* target) override {
    return _real->ReplaceFile(source, target);
  }
  // The buffer behind *resolved comes from the real platform and is neither copied nor freed here.
  int32_t ResolvePath(const KELCHAR* path, KELCHAR** resolved) override {
    return _real->ResolvePath(path, resolved);
  }
  int32_t GetFileSecurity(const KELCHAR* path, platform::FileSecurity* security) override {
    return _real->GetFileSecurity(path, security);
  }
  int32_t GetNameIdentity(const KELCHAR* path, platform::FileIdentity* identity) override {
    return _real->GetNameIdentity(path, identity);
  }
  int32_t ApplyFileSecurity(const KELCHAR* path, const platform::FileIdentity& expected,
                            const platform::FileSecurity& wanted) override {
    return _real->ApplyFileSecurity(path, expected, wanted);
  }
  int32_t ReadFilePrefix(const KELCHAR* path, void* buffer, uint32_t count,
                         uint32_t* read) override {
    return _real->ReadFilePrefix(path, buffer, count, read);
  }
  int32_t GetFileIdentity(const KELCHAR* path, platform::FileIdentity* identity) override {
    return _real->GetFileIdentity(path, identity);
  }
  int32_t SyncParentFolder(const KELCHAR* path) override { return _real->SyncParentFolder(path); }
  // The two clock calls are forwarded separately, so a test that fixes the time has to override
  // both to keep them in agreement.
  FILETIME CurrentFileTime() override { return _real->CurrentFileTime(); }
  int64_t CurrentUnixTime() override { return _real->CurrentUnixTime(); }
  uint32_t ProcessId() override { return _real->ProcessId(); }
  int32_t FillRandom(void* buffer, uint32_t count) override {
    return _real->FillRandom(buffer, count);
  }
  uint32_t AdapterBytes() override { return _real->AdapterBytes(); }
  const char* GetEnv(const char* name) override { return _real->GetEnv(name); }
  bool IsCodePageInstalled(int32_t codePage) override {
    return _real->IsCodePageInstalled(codePage);
  }
  int32_t SystemCodePage() override { return _real->SystemCodePage(); }
  int32_t UserCodePage() override { return _real->UserCodePage(); }
  int32_t CodePageToUtf16(int32_t codePage, const char* input, int32_t length, KELCHAR* output,
                          int32_t capacity) override {
    return _real->CodePageToUtf16(codePage, input, length, output, capacity);
  }
  int32_t Utf16ToCodePage(int32_t codePage, const KELCHAR* input, int32_t length, char* output,
                          int32_t capacity) override {
    return _real->Utf16ToCodePage(codePage, input, length, output, capacity);
  }

 private:
  // Not owned; it has to outlive this object, which calls it and reinstalls it at the end.
  platform::Platform* _real;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_FORWARDING_PLATFORM_H_
