// Streams moved in pieces of at most kPieceBytes, so that memory stays small
// whatever a stream's size, and the warning for a size past the document's.
#ifndef TOOLS_KELCF_STREAM_PIECES_H_
#define TOOLS_KELCF_STREAM_PIECES_H_

#include <cstddef>
#include <functional>
#include <string>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kelcf {

// What a piece handler that stops a read or write makes the call return.
constexpr HRESULT kAborted = KEL_HR(0x80004004);  // E_ABORT
// The most bytes kelcf holds of one stream or file at a time.
constexpr size_t kPieceBytes = 1 << 20;
// Reads `stream` from its start to the end its size gives, handing each piece
// (at most kPieceBytes) to `take`, which returns false to stop (kAborted).
// A stream that ends before its size is STG_E_READFAULT.
HRESULT ReadStreamInPieces(KELIFStream* stream,
                           const std::function<bool(const char*, size_t)>& take);
// Says on standard error when `stream` claims more bytes than the whole
// document file `doc` holds: a damaged size, whose writing out could take far
// more room than the user expects.
void WarnIfMoreThanTheDocument(KELIFStream* stream, const std::string& doc,
                               const std::string& subject);
// Fills a new, empty stream with what `give` hands over and commits it.
// `give` puts up to `n` bytes into `buffer` and sets *got (0 at the end); a
// failure code it returns stops the writing and is returned. The bytes go in
// by consecutive Writes from the stream's start (the first replaces its
// content, each later one appends), kPieceBytes at most at a time.
HRESULT WriteStreamInPieces(KELIFStream* stream,
                            const std::function<HRESULT(char*, size_t, size_t*)>& give);

}  // namespace kelcf

#endif  // TOOLS_KELCF_STREAM_PIECES_H_
