/*
 * Moves a stream's bytes through one heap buffer, handing control to a callback for each piece:
 * reading runs up to the size Stat reports, writing runs until the callback supplies nothing.
 * Import fills streams this way from host files; export checks the claimed size first, then drains
 * the stream into a file.
 */
#include "tools/kelcf/stream_pieces.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

namespace kelcf {

HRESULT ReadStreamInPieces(KELIFStream* stream,
                           const std::function<bool(const char*, size_t)>& take) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  HRESULT rc = stream->Stat(&stat, STATFLAG_NONAME);
  if (rc != S_OK) return rc;
  const uint64_t size = stat.cbSize.QuadPart;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceBytes]);
  if (!piece) return STG_E_INSUFFICIENTMEMORY;
  uint64_t done = 0;
  while (done < size) {
    // A stream of 2500000 bytes is asked for as 1048576, 1048576 and 402848.
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(size - done, kPieceBytes));
    uint32_t got = 0;
    rc = stream->Read(piece.get(), ask, &got);
    if (KEL_FAILED(rc)) return rc;
    // Without this stop, done would stay put and the loop would never end.
    if (got == 0) return STG_E_READFAULT;  // shorter than its size says
    done += got;
    if (!take(piece.get(), got)) return kAborted;
  }
  return S_OK;
}

void WarnIfMoreThanTheDocument(KELIFStream* stream, const std::string& doc,
                               const std::string& subject) {
  STATSTG stat;
  KELNmdClearStatStg(&stat);
  // This only advises, so a failed Stat or size lookup stays silent.
  if (stream->Stat(&stat, STATFLAG_NONAME) != S_OK) return;
  std::error_code error;
  const uint64_t held = std::filesystem::file_size(doc, error);
  if (error || stat.cbSize.QuadPart <= held) return;
  std::fprintf(stderr,
               "kelcf: warning: '%s' claims %llu bytes, more than the whole document holds "
               "(%llu bytes)\n",
               subject.c_str(), static_cast<unsigned long long>(stat.cbSize.QuadPart),
               static_cast<unsigned long long>(held));
}

HRESULT WriteStreamInPieces(KELIFStream* stream,
                            const std::function<HRESULT(char*, size_t, size_t*)>& give) {
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceBytes]);
  if (!piece) return STG_E_INSUFFICIENTMEMORY;
  uint64_t done = 0;
  while (true) {
    size_t got = 0;
    HRESULT rc = give(piece.get(), kPieceBytes, &got);
    if (rc != S_OK) return rc;
    if (got == 0) break;
    // Checked before the Write, so a piece that would carry the total past 4294967295 bytes never
    // goes in.
    if (done + got > 0xFFFFFFFFu) return STG_E_MEDIUMFULL;
    uint32_t written = 0;
    rc = stream->Write(piece.get(), static_cast<uint32_t>(got), &written);
    if (rc == S_OK && written != got) rc = STG_E_WRITEFAULT;
    if (rc != S_OK) return rc;
    done += got;
  }
  // Reached only when give reports the end; every failure above returns with nothing committed
  // here.
  return stream->Commit(STGC_DEFAULT);
}

}  // namespace kelcf
