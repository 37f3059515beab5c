/*
 * Makes, copies and frees the run records that lists link together; a record starts with one
 * reference, and the Release that finds no other reference destroys it.
 */
#include "src/container/extent.h"

#include <new>

KELNmdExtent::KELNmdExtent()
    : offset(0), length(0), dataOffset(0), ordinal(0), used(0), next(nullptr), refCount(1) {}

KELNmdExtent* KELNmdExtent::Make(uint32_t offset, uint32_t length, KELNmdArena* arena) {
  KELNmdExtent* e = new (arena) KELNmdExtent();
  if (e != nullptr) {
    e->offset = offset;
    e->length = length;
  }
  return e;
}

KELNmdExtent* KELNmdExtent::Copy() const {
  KELNmdExtent* e = new (std::nothrow) KELNmdExtent();
  if (e != nullptr) {
    e->offset = offset;
    e->length = length;
    e->dataOffset = dataOffset;
    e->ordinal = ordinal;
    e->used = used;
  }
  return e;
}

void KELNmdExtent::Release() {
  if (refCount <= 1) {
    delete this;
  } else {
    --refCount;
  }
}

void KELNmdExtent::ReleaseList(KELNmdExtent* head) {
  while (head != nullptr) {
    // The successor is read first, because Release may destroy the record that holds the link.
    KELNmdExtent* next = head->next;
    head->Release();
    head = next;
  }
}
