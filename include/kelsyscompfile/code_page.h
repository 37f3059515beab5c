// KELNmdCodePage: converts text between 16-bit UCS-2 units and two byte
// encodings, a Windows code page chosen at construction and UTF-8.
//
// No conversion takes the size of its output buffer: the caller provides the
// room stated for each below. No conversion allocates, keeps state or fails
// loudly; the objects may be shared between threads once constructed.
//
// See docs/api.md, section 12 (exported classes) and section 6 (threads).
#ifndef KELSYSCOMPFILE_CODE_PAGE_H_
#define KELSYSCOMPFILE_CODE_PAGE_H_

#include <stdint.h>

#include "kelsyscompfile/export.h"
#include "kelsyscompfile/types.h"

#ifdef __cplusplus

class KEL_API KELNmdCodePage {
 public:
  // The code page of the user's codeset, or the system's when that is unknown.
  // Leaves the process's locale alone.
  KELNmdCodePage();
  // The code page whose number the leading digits of `name` give, when it is
  // installed; otherwise (no digits, not installed, null) the system's.
  explicit KELNmdCodePage(const char* name);
  virtual ~KELNmdCodePage();
  KELNmdCodePage(const KELNmdCodePage& other);
  KELNmdCodePage& operator=(const KELNmdCodePage& other);

  // Code page to UCS-2. `length` is in bytes; -1 converts up to and including
  // the NUL (and counts it). No terminator is added otherwise. `outLength`
  // (may be null) receives the units written, 0 after a failure or for a
  // length of 0 or below -1.
  // REQUIRES: `output` holds one unit per input byte.
  void ConvertStrToUcs(const char* input, int length, KELCHAR* output, int* outLength);
  // As above for the whole of a NUL-terminated `input`, terminator excluded.
  void ConvertStrToUcs(const char* input, KELCHAR* output, int* outLength);
  // UCS-2 to code page. `length` is in units; -1 converts up to and including
  // the NUL. Characters the code page lacks become '?'. A NUL byte always
  // follows the bytes produced; `outLength` (may be null) receives the bytes
  // produced without that NUL, 0 after a failure (the output then starts
  // with a NUL).
  // REQUIRES: `output` holds the bytes the code page needs plus 1.
  void ConvertUcsToStr(const KELCHAR* input, int length, char* output, int* outLength);

  // Each unit on its own to one to three bytes (a surrogate pair becomes two
  // three-byte sequences); no terminator. `outLength` receives the bytes
  // written. Always 0.
  // REQUIRES: `output` holds 3 bytes per unit.
  static int ConvertUCS2ToUTF8(const KELCHAR* input, int length, uint8_t* output,
                               uint64_t* outLength);
  // UTF-8 (unchecked: overlong forms and stray continuation bytes pass) to
  // UCS-2; values above 0xFFFF become '?'. No terminator. 0 on success, -1
  // for a null output (nothing touched), -2 when the input ends inside a
  // sequence, -3 when the output is full; `outLength` receives the units
  // written, also for -2 and -3.
  // REQUIRES: `output` holds one unit per input byte.
  static int ConvertUTF8ToUCS2(const uint8_t* input, uint64_t length, KELCHAR* output,
                               int* outLength);

 private:
  using Decoder = void (KELNmdCodePage::*)(const char*, int, KELCHAR*, int*);
  using Encoder = void (KELNmdCodePage::*)(const KELCHAR*, int, char*, int*);

  void _CPtoUCS2(const char* input, int length, KELCHAR* output, int* outLength);
  void _UCS2toCP(const KELCHAR* input, int length, char* output, int* outLength);

  int32_t _codePage;
  Decoder _decoder;
  Encoder _encoder;
};

// The converter shared by the library, made with the default constructor the
// first time a root is opened from a path; null until then, never destroyed.
KEL_API extern KELNmdCodePage* NmdCPConverter;

#endif  // __cplusplus

#endif  // KELSYSCOMPFILE_CODE_PAGE_H_
