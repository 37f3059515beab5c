// CfbEnumerator: a snapshot of the children of one storage of a loaded
// CompoundFile, in the format's order. It holds no reference on the file.
#ifndef SRC_CFB_CFB_ENUM_H_
#define SRC_CFB_CFB_ENUM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelsyscompfile/interfaces.h"
#include "src/cfb/cfb_document.h"
#include "src/cfb/cfb_file.h"

namespace kel {
namespace cfb {

// A snapshot of one storage's children, holding no reference on the file.
class CfbEnumerator final : public KELIEnumSTATSTG {
 public:
  struct Item {
    STATSTG stat;  // without a name
    KELCHAR name[kNameUnits];
  };
  // The children of storage `id` of `file`; null when out of memory.
  static CfbEnumerator* Make(const CompoundFile& file, uint32_t id);
  // The children of storage `id` of a document open for changing, as they
  // are now; null when out of memory or when its tree cannot be walked.
  static CfbEnumerator* Make(const Document& doc, uint32_t id);

  HRESULT KEL_CALL QueryInterface(REFIID riid, void** ppv) override;
  uint32_t KEL_CALL AddRef() override;
  uint32_t KEL_CALL Release() override;
  // Up to `count` records (names the caller's, KELNmdTaskMemFree); S_FALSE
  // when fewer remained; records past those delivered are zeroed.
  HRESULT KEL_CALL Next(uint32_t count, STATSTG* records, uint32_t* delivered) override;
  HRESULT KEL_CALL Skip(uint32_t count) override;
  HRESULT KEL_CALL Reset() override;
  HRESULT KEL_CALL Clone(KELIEnumSTATSTG** clone) override;

  CfbEnumerator(const CfbEnumerator&) = delete;
  CfbEnumerator& operator=(const CfbEnumerator&) = delete;

 private:
  CfbEnumerator() = default;
  ~CfbEnumerator() = default;
  void Fill(Item* item, const Entry& entry, uint64_t size);

  std::vector<Item> _items;
  size_t _index = 0;
  uint32_t _refCount = 1;
};

}  // namespace cfb
}  // namespace kel

#endif  // SRC_CFB_CFB_ENUM_H_
