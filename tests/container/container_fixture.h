// Shared setup of the container tests: a container over a scripted byte
// array, and readers of its free list.
#ifndef TESTS_CONTAINER_CONTAINER_FIXTURE_H_
#define TESTS_CONTAINER_CONTAINER_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "src/container/container.h"
#include "src/container/element.h"
#include "src/container/extent.h"
#include "src/container/file_context.h"
#include "src/container/free_space.h"
#include "tests/container/scripted_lock_bytes.h"

namespace kel {
namespace test {

using RunList = std::vector<std::pair<uint32_t, uint32_t>>;

inline RunList RunsOf(const KELNmdElement* owner) {
  RunList out;
  if (owner == nullptr) return out;
  for (const KELNmdExtent* e = owner->extents; e != nullptr; e = e->next) {
    out.emplace_back(e->offset, e->length);
  }
  return out;
}

// A bare container (root entry only) over `bytes` of `size` bytes with the
// given end; the test adds free runs.
class BareContainer {
 public:
  explicit BareContainer(uint32_t size, uint32_t end) {
    bytes.bytes.assign(size, 0);
    KELNmdFileContext* context = new KELNmdFileContext();
    bytes.AddRef();
    context->byteArray = &bytes;
    HRESULT rc = E_FAIL;
    container.reset(new KELNmdContainer(context, u"root", rc, 1));
    EXPECT_EQ(S_OK, rc);
    container->space.SetEnd(end);
  }

  void Free(uint32_t offset, uint32_t length) {
    ASSERT_EQ(S_OK, FreeRun(container.get(), KELNmdExtent::Make(offset, length), nullptr));
  }
  RunList Runs() const { return RunsOf(&container->space.FreeList()); }
  RunList Pending() const { return RunsOf(&container->space.PendingList()); }

  ScriptedLockBytes bytes;
  std::unique_ptr<KELNmdContainer> container;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_CONTAINER_CONTAINER_FIXTURE_H_
