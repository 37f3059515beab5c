// KELNmdIntStream: the library's KELIFStream over one stream element of an
// own-format container, a thin shell over one KELNmdElementHandle (kind 2).
// It owns one reference to the handle plus one per AddRef; the last Release
// closes the handle (dropping uncommitted transacted writes), which stays in
// its storage's directory with the committed data.
#ifndef SRC_ENGINE_INT_STREAM_H_
#define SRC_ENGINE_INT_STREAM_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"

class KELNmdElementHandle;
class KELNmdStorageHandle;

class KELNmdIntStream final : public KELIFStream {
 public:
  // Creates (create == 1) or opens the stream `name` under `parent` with
  // `mode`; `result` receives the outcome. refCount 1 either way; a failed
  // object is destroyed with Release.
  KELNmdIntStream(const KELCHAR* name, uint32_t mode, KELNmdStorageHandle* parent, HRESULT& result,
                  uint16_t create);

  KELNmdElementHandle* handle;  // one counted reference (plus one per AddRef), or null
  uint32_t refCount;

  // Largest piece CopyTo moves through its buffer at a time.
  static constexpr uint32_t kCopyChunk = 1u << 20;

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  HRESULT KEL_CALL Read(void* buffer, uint32_t count, uint32_t* read) override;
  HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) override;
  HRESULT KEL_CALL Seek(LARGE_INTEGER move, uint32_t origin, ULARGE_INTEGER* newPosition) override;
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  // Copies min(count, bytes remaining) from the current position to
  // `destination` through a bounded buffer; *read and *written receive the
  // 64-bit totals on success (left alone on failure). E_FAIL for a null
  // argument; STG_E_INSUFFICIENTMEMORY; the read's or the destination's failure.
  HRESULT KEL_CALL CopyTo(KELIFStream* destination, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                          ULARGE_INTEGER* written) override;
  HRESULT KEL_CALL Commit(uint32_t commitFlags) override;
  HRESULT KEL_CALL Revert() override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                              uint32_t lockType) override;
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                uint32_t lockType) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;
  HRESULT KEL_CALL Clone(KELIFStream** clone) override;

  KELNmdIntStream(const KELNmdIntStream&) = delete;
  KELNmdIntStream& operator=(const KELNmdIntStream&) = delete;

 private:
  // Gives up the handle reference, if any.
  ~KELNmdIntStream();
};

#endif  // SRC_ENGINE_INT_STREAM_H_
