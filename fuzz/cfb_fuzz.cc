// Opens arbitrary bytes as a standard compound file in a memory byte array,
// walks the whole tree through the interfaces, reads every stream (with
// seeks and a clone), and loads the file once more asking for every fault.
// A file that opens is then changed on a copy opened for writing (streams
// made, grown across the cutoff and cut, a storage made and destroyed, the
// first child renamed). Nothing may crash, hang, read out of bounds or
// leak; a file that opens must be one whose examination finds no fault,
// and so must the changed copy.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/memory_bytes.h"
#include "kelsyscompfile/examine.h"
#include "kelsyscompfile/functions.h"
#include "src/cfb/cfb_file.h"
#include "src/cfb/cfb_storage.h"

namespace {

// Work per input is bounded: so many bytes read, so many elements visited.
constexpr uint64_t kReadLimit = 4u << 20;
constexpr uint32_t kElementLimit = 20000;

void ReadStream(KELIStorage* parent, const KELCHAR* name, uint64_t* budget) {
  KELIFStream* stream = nullptr;
  if (parent->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream) != S_OK) {
    __builtin_trap();  // a child that the listing shows must open
  }
  static uint8_t buffer[8192];
  uint32_t got = 0;
  do {
    if (stream->Read(buffer, sizeof buffer, &got) != S_OK) __builtin_trap();
    *budget = *budget > got ? *budget - got : 0;
  } while (got != 0 && *budget > 0);
  LARGE_INTEGER move;
  move.QuadPart = -100;
  KELIFStream* clone = nullptr;
  if (stream->Seek(move, STREAM_SEEK_END, nullptr) == S_OK && stream->Clone(&clone) == S_OK) {
    clone->Read(buffer, 200, &got);
    clone->Release();
  }
  stream->Release();
}

void Walk(KELIStorage* root) {
  std::vector<KELIStorage*> pending(1, root);
  root->AddRef();
  uint64_t budget = kReadLimit;
  uint32_t elements = 0;
  while (!pending.empty()) {
    KELIStorage* storage = pending.back();
    pending.pop_back();
    KELIEnumSTATSTG* list = nullptr;
    if (storage->EnumElements(0, nullptr, 0, &list) == S_OK) {
      STATSTG stat;
      uint32_t got = 0;
      while (list->Next(1, &stat, &got) == S_OK && got == 1) {
        if (++elements <= kElementLimit && budget > 0) {
          if (stat.type == STGTY_STREAM) {
            ReadStream(storage, stat.pwcsName, &budget);
          } else {
            KELIStorage* child = nullptr;
            if (storage->OpenStorage(stat.pwcsName, nullptr, STGM_READ, nullptr, 0, &child) !=
                S_OK) {
              __builtin_trap();
            }
            pending.push_back(child);
          }
        }
        KELNmdTaskMemFree(stat.pwcsName);
      }
      list->Release();
    }
    storage->Release();
  }
}

struct Findings {
  uint32_t faults = 0;
  uint32_t notes = 0;
  uint32_t openRefuses = 0;  // faults other than lost space
};

void KEL_CALL CountFinding(void* context, const KELNmdCompoundFileFinding* finding) {
  Findings* seen = static_cast<Findings*>(context);
  ++(finding->note != 0 ? seen->notes : seen->faults);
  if (finding->note == 0 && finding->kind != KEL_CFB_ORPHAN_SECTORS) ++seen->openRefuses;
}

bool LoadsWithoutFault(KELILockBytes* bytes) {
  kel::cfb::LoadOptions all;
  all.allFaults = true;
  kel::cfb::LoadReport report;
  kel::cfb::CompoundFile* file = nullptr;
  const HRESULT rc = kel::cfb::CompoundFile::Load(bytes, all, &file, &report);
  if (file != nullptr) file->Release();
  return rc == S_OK && report.faults.empty();
}

void ChangeFirstChild(KELIStorage* root) {
  KELIEnumSTATSTG* list = nullptr;
  if (root->EnumElements(0, nullptr, 0, &list) != S_OK) return;
  STATSTG stat;
  uint32_t got = 0;
  if (list->Next(1, &stat, &got) == S_OK && got == 1) {
    root->RenameElement(stat.pwcsName, u"fuzz renamed");
    KELNmdTaskMemFree(stat.pwcsName);
  }
  list->Release();
}

void Change(const uint8_t* data, size_t size) {
  constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  KELILockBytes* bytes = kel::fuzz::MemoryCopy(data, size);
  if (bytes == nullptr) return;
  KELIStorage* root = nullptr;
  if (kel::cfb::OpenRoot(bytes, kRW, &root) == S_OK) {
    static uint8_t piece[5000];
    KELIFStream* stream = nullptr;
    if (root->CreateStream(u"fuzz new", kRW | STGM_CREATE, 0, 0, &stream) == S_OK) {
      stream->Write(piece, sizeof piece, nullptr);
      ULARGE_INTEGER size;
      size.QuadPart = 100;
      stream->SetSize(size);
      stream->Release();
    }
    KELIStorage* storage = nullptr;
    if (root->CreateStorage(u"fuzz dir", kRW | STGM_CREATE, 0, 0, &storage) == S_OK) {
      if (storage->CreateStream(u"x", kRW, 0, 0, &stream) == S_OK) {
        stream->Write(piece, 10, nullptr);
        stream->Release();
      }
      storage->Release();
    }
    ChangeFirstChild(root);
    root->DestroyElement(u"fuzz dir");
    root->Release();
    if (!LoadsWithoutFault(bytes)) __builtin_trap();
  }
  bytes->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  KELILockBytes* bytes = kel::fuzz::MemoryCopy(data, size);
  if (bytes == nullptr) return 0;
  KELIStorage* root = nullptr;
  const HRESULT opened = kel::cfb::OpenRoot(bytes, STGM_READ, &root);
  if (opened == S_OK) {
    Walk(root);
    root->Release();
  }
  kel::cfb::LoadOptions all;
  all.allFaults = true;
  kel::cfb::LoadReport report;
  kel::cfb::CompoundFile* file = nullptr;
  const HRESULT examined = kel::cfb::CompoundFile::Load(bytes, all, &file, &report);
  // The open and the examination agree on whether there is a fault.
  if ((opened == S_OK) != (examined == S_OK)) __builtin_trap();
  if (examined == S_OK && !report.faults.empty()) __builtin_trap();
  if (file != nullptr) file->Release();
  // The exported examination stands on the same load: the inspection counts
  // what the verification reports, and a file that opens has no fault but
  // lost space.
  KELNmdCompoundFileInfo info;
  const HRESULT inspected = KELNmdInspectCompoundFile(bytes, &info);
  Findings seen;
  const HRESULT verified = KELNmdVerifyCompoundFile(bytes, CountFinding, &seen);
  if (!KEL_FAILED(verified) && (seen.faults != info.faults || seen.notes != info.notes)) {
    __builtin_trap();
  }
  if (opened == S_OK && (inspected != S_OK && inspected != S_FALSE)) __builtin_trap();
  if (opened == S_OK && seen.openRefuses != 0) __builtin_trap();
  bytes->Release();
  if (opened == S_OK) Change(data, size);
  return 0;
}
