// The calling thread's record of files that OpenFile creates.
#include "src/platform/platform.h"

namespace kel {
namespace platform {
namespace {

thread_local CreatedFileRecord* t_innermost = nullptr;

}  // namespace

CreatedFileRecord::CreatedFileRecord(bool ownerOnly) : ownerOnly(ownerOnly), _outer(t_innermost) {
  t_innermost = this;
}

CreatedFileRecord::~CreatedFileRecord() { t_innermost = _outer; }

CreatedFileRecord* CreatedFileRecord::Current() { return t_innermost; }

}  // namespace platform
}  // namespace kel
