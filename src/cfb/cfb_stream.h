// CfbStream: a read-only stream of the standard compound file back-end over
// one stream entry of a loaded CompoundFile, read through its chain piece by
// piece; it holds one reference on the file and a place of its own.
#ifndef SRC_CFB_CFB_STREAM_H_
#define SRC_CFB_CFB_STREAM_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_file.h"

namespace kel {
namespace cfb {

// Copies min(count, bytes left) from `source`'s position into
// `destination` through a buffer of at most CfbStream::kCopyChunk bytes;
// *read and *written (either may be null) receive the totals, also on
// failure. STG_E_INVALIDPOINTER for a null destination.
HRESULT CopyStream(KELIFStream* source, KELIFStream* destination, ULARGE_INTEGER count,
                   ULARGE_INTEGER* read, ULARGE_INTEGER* written);
// The position a Seek from `position` in a stream of `size` bytes reaches:
// past the end is allowed; before the start, or an unknown origin, is
// STG_E_INVALIDFUNCTION.
HRESULT SeekTarget(uint64_t position, uint64_t size, LARGE_INTEGER move, uint32_t origin,
                   uint64_t* target);

class CfbStream final : public KELIFStream {
 public:
  // A stream over entry `id` of `file` at position `position`; count 1.
  // Null when out of memory.
  static CfbStream* Make(CompoundFile* file, uint32_t id, uint32_t mode, uint64_t position);

  // Largest piece CopyTo moves through its buffer at a time.
  static constexpr uint32_t kCopyChunk = 1u << 16;

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  // Up to `count` bytes from the position, which moves on; 0 at or past the end.
  HRESULT KEL_CALL Read(void* buffer, uint32_t count, uint32_t* read) override;
  HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) override;
  // From the start, the position or the end; past the end is allowed, before
  // the start is STG_E_INVALIDFUNCTION (so is an unknown origin).
  HRESULT KEL_CALL Seek(LARGE_INTEGER move, uint32_t origin, ULARGE_INTEGER* newPosition) override;
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  // Copies min(count, bytes left) from the position into `destination`
  // through a bounded buffer; *read and *written (either may be null)
  // receive the totals, also on failure.
  HRESULT KEL_CALL CopyTo(KELIFStream* destination, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                          ULARGE_INTEGER* written) override;
  HRESULT KEL_CALL Commit(uint32_t commitFlags) override;
  HRESULT KEL_CALL Revert() override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                              uint32_t lockType) override;
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                uint32_t lockType) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;
  // An independent stream at the same position.
  HRESULT KEL_CALL Clone(KELIFStream** clone) override;

  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;

 private:
  CfbStream(CompoundFile* file, uint32_t id, uint32_t mode, uint64_t position);
  ~CfbStream();

  CompoundFile* _file;
  uint32_t _id;
  uint32_t _mode;
  uint64_t _position;
  StreamPlace _place;
  uint32_t _refCount = 1;
};

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_STREAM_H_
