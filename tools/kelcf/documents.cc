#include "tools/kelcf/documents.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/host_files.h"
#include "tools/kelcf/terminal.h"
#include "tools/kelcf/text.h"

namespace kelcf {

bool DocumentPath(const std::string& path, std::u16string* wide) {
  if (!Utf8ToUtf16(path, wide) || wide->empty()) {
    Fail("open", path, STG_E_INVALIDNAME,
         path.empty() ? "the path is empty" : "the path is not valid UTF-8");
    return false;
  }
  return true;
}

namespace {

unsigned g_waitSeconds = 0;
bool g_inPlace = false;

bool IsFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool IsLockCode(HRESULT rc) { return rc == STG_E_ACCESSDENIED || rc == STG_E_LOCKVIOLATION; }

}  // namespace

uint32_t WriteChildMode() {
  constexpr uint32_t kWriteChild = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
  return g_inPlace ? kWriteChild & ~STGM_TRANSACTED : kWriteChild;
}

uint32_t ProbeChildMode() {
  constexpr uint32_t kProbeChild = STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
  return g_inPlace ? kProbeChild & ~STGM_TRANSACTED : kProbeChild;
}

bool ChangesInPlace() { return g_inPlace; }

void SetWaitSeconds(unsigned seconds) { g_waitSeconds = seconds; }
unsigned WaitSeconds() { return g_waitSeconds; }

HRESULT RetryWhileInUse(const std::string& path, uint32_t mode,
                        const std::function<HRESULT()>& attempt, bool* inUse) {
  *inUse = false;
  const bool write = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds());
  bool told = false;
  while (true) {
    const HRESULT rc = attempt();
    // The library answers a lock and a refusal by permissions alike; the
    // file's permissions tell them apart.
    *inUse = IsLockCode(rc) && HostAccessAllowed(path, write) && !IsFolder(path);
    if (!*inUse || std::chrono::steady_clock::now() >= deadline) return rc;
    // An interrupt held back meanwhile ends the wait: the command then stops.
    if (DeferInterrupts::Pending()) return rc;
    if (!told) {
      std::fprintf(stderr, "kelcf: '%s' is in use by another process; waiting up to %u s\n",
                   path.c_str(), WaitSeconds());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string InUseDetail() {
  if (WaitSeconds() == 0) return "in use by another process (--wait SECONDS waits for it)";
  return "in use by another process; waited " + std::to_string(WaitSeconds()) + " s";
}

bool IsCompoundFile(KELILockBytes* bytes) {
  static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  uint8_t head[8] = {0};
  uint32_t read = 0;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  return bytes->ReadAt(at, head, sizeof head, &read) == S_OK && read == sizeof head &&
         std::equal(head, head + sizeof head, kSignature);
}

HRESULT OpenDocumentBytes(const std::string& path, uint32_t mode, bool create,
                          Ref<KELILockBytes>* bytes) {
  const char* action = create ? "create" : "open";
  std::u16string wide;
  if (!DocumentPath(path, &wide)) return STG_E_INVALIDNAME;
  auto attempt = [&]() -> HRESULT {
    // The byte array adopts a narrow copy of the path, made with new[].
    std::unique_ptr<char[]> narrow(new (std::nothrow) char[path.size() + 1]);
    if (!narrow) return STG_E_INSUFFICIENTMEMORY;
    std::copy(path.begin(), path.end(), narrow.get());
    narrow[path.size()] = '\0';
    HRESULT rc = S_OK;
    // The byte array needs only the access and sharing; the transaction is
    // the storage's.
    KELNmdFileLockBytes* file = new (std::nothrow) KELNmdFileLockBytes(
        wide.c_str(), narrow.get(), mode & ~STGM_TRANSACTED, create ? 1 : 0, rc);
    if (file == nullptr) return STG_E_INSUFFICIENTMEMORY;
    if (rc != S_OK) {
      file->Release();
      return rc;
    }
    narrow.release();
    *bytes->out() = file;
    // A standard compound file may pass the 2 GiB this byte array reaches
    // (the own format's limit in a file): a reader takes one that goes on.
    if (!create && (mode & STGM_ACCESS_MASK) == STGM_READ && IsCompoundFile(file)) {
      Ref<KELILockBytes> large;
      rc = KELNmdOpenLargeFileLockBytes(wide.c_str(), mode & ~STGM_TRANSACTED, large.out());
      *bytes = std::move(large);
    }
    return rc;
  };
  bool inUse = false;
  const HRESULT rc = create ? attempt() : RetryWhileInUse(path, mode, attempt, &inUse);
  if (rc == S_OK) return S_OK;
  const std::string detail = inUse            ? InUseDetail()
                             : IsFolder(path) ? "it is a folder, not a document"
                                              : std::string();
  Fail(action, path, rc, detail.empty() ? nullptr : detail.c_str());
  if (!create) NoteLeftovers(path);
  return rc;
}

uint64_t RoomLeft(const KELNmdContainerInfo& info) {
  // The next catalogue block takes about what the last one took, and a
  // little more for the new entries.
  // A document never committed has no block yet; a damaged one can claim
  // any length, which is held to the file's size.
  const uint64_t block = info.neverCommitted != 0 || info.blockLength == 0xFFFFFFFFu
                             ? 0
                             : std::min<uint64_t>(info.blockLength, info.byteArraySize);
  const uint64_t margin = block + (64u << 10);
  const uint64_t used =
      info.byteArraySize - std::min(info.byteArraySize, info.freeBytes + info.tailBytes);
  const uint64_t taken = used + margin;
  return taken >= kFileDocumentLimit ? 0 : kFileDocumentLimit - taken;
}

std::string PastTheLimitDetail(uint64_t room) {
  return "the document would pass the 2 GiB a document of this format can hold on a file (" +
         std::to_string(room) + " bytes of room left)";
}

const char* WriteFailureDetail(HRESULT rc) {
  return rc == STG_E_SEEKERROR
             ? "the document would pass the 2 GiB a document of this format can hold on a file"
             : nullptr;
}

HRESULT OpenDocument(const std::string& path, uint32_t mode, Ref<KELIStorage>* root) {
  KELNmdContainerInfo info;
  return OpenDocumentAndLook(path, mode, root, &info);
}

HRESULT OpenDocumentAndLook(const std::string& path, uint32_t mode, Ref<KELIStorage>* root,
                            KELNmdContainerInfo* info) {
  Ref<KELILockBytes> bytes;
  HRESULT rc = OpenDocumentBytes(path, mode, false, &bytes);
  if (rc != S_OK) return rc;
  // What the open finds wrong is its to report; the look only sizes room.
  *info = KELNmdContainerInfo();
  const bool write = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  if (write && IsCompoundFile(bytes.get())) {
    // Changed in place: the room is what the file byte array reaches past
    // the file's present size.
    g_inPlace = true;
    mode &= ~STGM_TRANSACTED;
    KELNmdCompoundFileInfo compound;
    KELNmdInspectCompoundFile(bytes.get(), &compound);
    info->byteArraySize = compound.byteArraySize;
    info->neverCommitted = 1;
  } else {
    KELNmdInspectContainer(bytes.get(), info);
  }
  // The storage keeps its own reference to the byte array.
  rc = KELNmdOpenOnILockBytes(bytes.get(), nullptr, mode, nullptr, 0, root->out());
  if (rc != S_OK) Fail("open", path, rc);
  return rc;
}

HRESULT CreateDocument(const std::string& path, uint32_t sectorSize) {
  constexpr uint32_t kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  HRESULT rc = S_OK;
  {
    Ref<KELILockBytes> bytes;
    rc = OpenDocumentBytes(path, kMode, true, &bytes);
    if (rc != S_OK) return rc;  // nothing was made
    Ref<KELIStorage> root;
    rc = sectorSize != 0
             ? KELNmdCreateCompoundOnILockBytes(bytes.get(), kMode, sectorSize, root.out())
             : KELNmdCreateOnILockBytes(bytes.get(), kMode, 0, root.out());
    // A new document cannot be opened before its first save.
    if (rc == S_OK) rc = root->Commit(STGC_DEFAULT);
  }
  if (rc != S_OK) {
    std::remove(path.c_str());
    Fail("create", path, rc);
  }
  return rc;
}

HRESULT OpenOrCreateDocument(const std::string& path, Ref<KELIStorage>* root, NewDocument* made,
                             KELNmdContainerInfo* info) {
  std::error_code error;
  const bool missing =
      !std::filesystem::exists(path, error) && !error && !std::filesystem::is_symlink(path, error);
  if (missing) {
    const HRESULT rc = CreateDocument(path);
    if (rc != S_OK) return rc;
    made->Made(path);
  }
  KELNmdContainerInfo ignored;
  return OpenDocumentAndLook(path, kWriteRoot, root, info != nullptr ? info : &ignored);
}

void ChooseOwnFormat() {
  // The library reads the selector afresh at every create.
  SetEnvironment("STGFORMAT", "D");
}

NewDocument::~NewDocument() {
  if (!_path.empty()) std::remove(_path.c_str());
}

}  // namespace kelcf
