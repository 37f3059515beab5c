// DocStream: a stream of a standard compound file open for changing
// (Document, direct mode): reads, writes, SetSize and the rest go to the
// document at once. It holds one reference on the document and a position
// and chain place of its own; several openings of one stream may live at
// once and see one another's writes. Once its element is destroyed every
// call but Release answers STG_E_REVERTED.
#ifndef SRC_CFB_CFB_DOC_STREAM_H_
#define SRC_CFB_CFB_DOC_STREAM_H_

#include <cstdint>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_document.h"

namespace kel {
namespace cfb {

class DocStream final : public KELIFStream {
 public:
  // A stream over entry `id` of `doc` at `position`; count 1. Null when out
  // of memory.
  static DocStream* Make(Document* doc, uint32_t id, uint32_t mode, uint64_t position);

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  // STG_E_ACCESSDENIED on a write-only opening.
  HRESULT KEL_CALL Read(void* buffer, uint32_t count, uint32_t* read) override;
  // At the position, which moves on; past the end the gap reads as zeros.
  // STG_E_ACCESSDENIED on a read-only opening, STG_E_MEDIUMFULL when the
  // file cannot hold it (nothing written).
  HRESULT KEL_CALL Write(const void* buffer, uint32_t count, uint32_t* written) override;
  HRESULT KEL_CALL Seek(LARGE_INTEGER move, uint32_t origin, ULARGE_INTEGER* newPosition) override;
  // Grows with zeros or cuts; the position stays where it is.
  HRESULT KEL_CALL SetSize(ULARGE_INTEGER size) override;
  HRESULT KEL_CALL CopyTo(KELIFStream* destination, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                          ULARGE_INTEGER* written) override;
  // Direct: nothing waits to be committed or dropped (S_OK).
  HRESULT KEL_CALL Commit(uint32_t commitFlags) override;
  HRESULT KEL_CALL Revert() override;
  HRESULT KEL_CALL LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                              uint32_t lockType) override;
  HRESULT KEL_CALL UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length,
                                uint32_t lockType) override;
  HRESULT KEL_CALL Stat(STATSTG* stat, uint32_t statFlag) override;
  HRESULT KEL_CALL Clone(KELIFStream** clone) override;

  DocStream(const DocStream&) = delete;
  DocStream& operator=(const DocStream&) = delete;

 private:
  DocStream(Document* doc, uint32_t id, uint32_t mode, uint64_t position);
  ~DocStream();
  bool Alive() const { return _doc->Alive(_id, _generation); }

  Document* _doc;
  uint32_t _id;
  uint32_t _generation;
  uint32_t _mode;
  uint64_t _position;
  Cursor _cursor;
  uint32_t _refCount = 1;
};

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_DOC_STREAM_H_
