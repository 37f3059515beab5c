/*
 * Finds a container's current catalogue block and redirects the envelope to a new one.
 * DetectEnvelope picks its path by the preamble's signature: the current layout states offset and
 * length outright, while the older one takes the length from a trailer at the array's end, falling
 * back to ScanForTrailer. WriteNewEnvelope starts a container with no block, and PointEnvelope
 * makes a block current, so the block must be on the medium before that call. No state is kept
 * here; the context's byte array holds it all.
 */
#include "src/container/envelope.h"

#include <cstring>
#include <memory>
#include <new>

#include "src/container/file_context.h"
#include "src/container/layout_codec.h"

namespace kel {

namespace {

constexpr uint32_t kScanChunk = 1000;
constexpr uint32_t kMarkerSize = sizeof kTrailerMarker;

HRESULT ReadAt(KELNmdFileContext* context, uint64_t offset, void* buffer, uint32_t count,
               uint32_t* read) {
  ULARGE_INTEGER at;
  at.QuadPart = offset;
  *read = 0;
  HRESULT rc = context->byteArray->ReadAt(at, buffer, count, read);
  // Callers use the count as a bound on their own buffers, so it is capped at what was asked for
  // and is 0 after a failure.
  if (*read > count) *read = count;
  if (rc != S_OK) *read = 0;
  return rc;
}

void Clear(uint32_t* size, uint32_t* offset, uint32_t* length) {
  *size = 0;
  *offset = 0;
  *length = 0;
}

// The block of L bytes ending with a trailer at t; L must not reach before
// the byte array's start.
HRESULT BlockFromTrailer(uint64_t trailer, uint32_t lengthField, uint32_t* size, uint32_t* offset,
                         uint32_t* length) {
  uint64_t trailerEnd = trailer + kBlockTrailerSize;
  // With trailerEnd 1000, a length of 300 puts the block at 700; a length of 1001 would wrap the
  // subtraction below, so it is refused.
  if (lengthField > trailerEnd) return STG_E_INVALIDHEADER;
  *offset = static_cast<uint32_t>(trailerEnd - lengthField);
  *length = lengthField;
  *size = lengthField;
  return S_OK;
}

}  // namespace

HRESULT DetectEnvelope(KELNmdFileContext* context, uint32_t* size, uint32_t* offset,
                       uint32_t* length) {
  Clear(size, offset, length);
  if (context == nullptr || context->byteArray == nullptr) return STG_E_INVALIDPOINTER;
  uint8_t preamble[kEnvelopeSize];
  uint32_t got = 0;
  HRESULT rc = ReadAt(context, 0, preamble, kEnvelopeSize, &got);
  if (rc != S_OK || got < kEnvelopeSize) return STG_E_READFAULT;

  if (ReadOwnSignature(preamble) == OwnSignature::kOlder) {
    uint32_t arraySize = 0;
    // An unknown size counts as 0 and so ends in STG_E_INVALIDHEADER just below.
    if (context->GetSize(&arraySize) != S_OK) arraySize = 0;
    if (arraySize < kBlockTrailerSize) return STG_E_INVALIDHEADER;
    uint8_t trailer[kBlockTrailerSize];
    rc = ReadAt(context, arraySize - kBlockTrailerSize, trailer, kBlockTrailerSize, &got);
    if (rc != S_OK || got < kBlockTrailerSize) return STG_E_READFAULT;
    if (std::memcmp(trailer + 4, kTrailerMarker, kMarkerSize) == 0) {
      return BlockFromTrailer(arraySize - kBlockTrailerSize, GetU32(trailer), size, offset, length);
    }
    // The array does not end in a trailer, so bytes may follow the block; search backwards for it.
    return ScanForTrailer(context, arraySize, size, offset, length);
  }

  if (ReadOwnSignature(preamble) == OwnSignature::kCurrent) {
    // A zero at byte 60 is accepted without comparing the tail; IsNeverSavedPreamble applies the
    // same test, and the two must agree.
    if (preamble[60] != 0 && std::memcmp(preamble + 60, kEnvelopeTail, sizeof kEnvelopeTail) != 0) {
      return STG_E_INVALIDHEADER;
    }
    uint32_t blockOffset = GetU32(preamble + 8);
    uint32_t blockLength = GetU32(preamble + 12);
    // A container that was never saved fails here too; IsNeverSaved tells that case apart.
    if (blockOffset == kUnsetPosition || blockLength == kUnsetPosition) {
      return STG_E_INVALIDHEADER;
    }
    *offset = blockOffset;
    *length = blockLength;
    *size = blockLength;
    return S_OK;
  }
  return STG_E_INVALIDHEADER;
}

HRESULT ScanForTrailer(KELNmdFileContext* context, uint32_t byteArraySize, uint32_t* size,
                       uint32_t* offset, uint32_t* length) {
  Clear(size, offset, length);
  if (context == nullptr || context->byteArray == nullptr) return STG_E_INVALIDPOINTER;
  uint32_t chunk = byteArraySize < kScanChunk ? byteArraySize : kScanChunk;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[chunk + kMarkerSize + 1]());
  if (!buffer) return STG_E_INSUFFICIENTMEMORY;

  bool found = false;
  uint64_t trailer = 0;
  for (uint64_t scanned = 0; scanned < byteArraySize && !found; scanned += chunk) {
    // Chunks run from the end: for 2500 bytes the reads start at 1500, 500 and then 0, the last
    // overlapping bytes already searched.
    uint64_t pos = scanned + chunk > byteArraySize
                       ? 0
                       : static_cast<uint64_t>(byteArraySize) - scanned - chunk;
    uint32_t got = 0;
    // The extra kMarkerSize bytes reach into the chunk searched before, so a marker lying across
    // the boundary is still found.
    HRESULT rc = ReadAt(context, pos, buffer.get(), chunk + kMarkerSize, &got);
    if (rc != S_OK) return rc;
    // Going upwards, the lowest marker within the chunk wins. The bound is got, as a read may come
    // up short.
    for (uint32_t i = 0; i + kMarkerSize <= got; ++i) {
      if (std::memcmp(buffer.get() + i, kTrailerMarker, kMarkerSize) == 0) {
        // A marker in the first four bytes of the array has no length before it.
        if (pos + i < 4) return STG_E_INVALIDHEADER;
        trailer = pos + i - 4;
        found = true;
        break;
      }
    }
  }
  if (!found) return STG_E_INVALIDHEADER;

  // Read the trailer afresh, because its length field may begin before the chunk in which the
  // marker was found.
  uint8_t bytes[kBlockTrailerSize];
  uint32_t got = 0;
  HRESULT rc = ReadAt(context, trailer, bytes, kBlockTrailerSize, &got);
  if (rc != S_OK) return rc;
  if (got < kBlockTrailerSize) return STG_E_READFAULT;
  return BlockFromTrailer(trailer, GetU32(bytes), size, offset, length);
}

HRESULT WriteNewEnvelope(KELNmdFileContext* context) {
  if (context == nullptr || context->byteArray == nullptr) return STG_E_INVALIDPOINTER;
  uint8_t preamble[kEnvelopeSize];
  EncodeNewEnvelope(preamble);
  return context->Write(preamble, kEnvelopeSize, 0);
}

bool IsNeverSavedPreamble(const uint8_t* preamble) {
  if (ReadOwnSignature(preamble) != OwnSignature::kCurrent) return false;
  if (preamble[60] != 0 && std::memcmp(preamble + 60, kEnvelopeTail, sizeof kEnvelopeTail) != 0) {
    return false;
  }
  // Both positions must be unset here, whereas DetectEnvelope refuses a preamble with either one
  // unset.
  return GetU32(preamble + 8) == kUnsetPosition && GetU32(preamble + 12) == kUnsetPosition;
}

bool IsNeverSaved(KELNmdFileContext* context) {
  if (context == nullptr || context->byteArray == nullptr) return false;
  uint8_t preamble[kEnvelopeSize];
  uint32_t got = 0;
  if (ReadAt(context, 0, preamble, kEnvelopeSize, &got) != S_OK || got < kEnvelopeSize) {
    return false;
  }
  return IsNeverSavedPreamble(preamble);
}

HRESULT PointEnvelope(KELNmdFileContext* context, uint32_t offset, uint32_t length, bool* touched) {
  *touched = false;
  if (context == nullptr || context->byteArray == nullptr) return STG_E_INVALIDPOINTER;
  uint8_t preamble[kEnvelopeSize];
  uint32_t got = 0;
  // The preamble is edited from what is stored; a failure up to here leaves the envelope unchanged
  // and *touched false.
  HRESULT rc = ReadAt(context, 0, preamble, kEnvelopeSize, &got);
  if (rc != S_OK) return rc;
  if (got < kEnvelopeSize) return STG_E_READFAULT;
  SwitchEnvelope(preamble, offset, length);
  *touched = true;
  return context->Write(preamble, kEnvelopeSize, 0);
}

}  // namespace kel
