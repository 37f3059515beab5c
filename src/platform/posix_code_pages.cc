// The POSIX platform: code pages through iconv, and the codesets of the
// process and of the user.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/platform/posix_platform.h"

namespace kel {
namespace platform {
namespace posix {
namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kHostUtf16 = "UTF-16BE";
#else
constexpr const char* kHostUtf16 = "UTF-16LE";
#endif

constexpr KELCHAR kReplacement = 0xFFFD;

// The iconv name of a Windows code page number; false for numbers that name
// none (0 and below).
bool IconvName(int32_t codePage, char (&name)[16]) {
  if (codePage <= 0) return false;
  if (codePage == 65001) {
    std::snprintf(name, sizeof name, "UTF-8");
  } else if (codePage == 20127) {
    std::snprintf(name, sizeof name, "US-ASCII");
  } else if (codePage >= 28591 && codePage <= 28605) {
    std::snprintf(name, sizeof name, "ISO-8859-%d", static_cast<int>(codePage - 28590));
  } else if (codePage == 1200) {
    std::snprintf(name, sizeof name, "UTF-16LE");
  } else {
    std::snprintf(name, sizeof name, "CP%d", static_cast<int>(codePage));
  }
  return true;
}

// One iconv descriptor, closed when it goes.
class Converter {
 public:
  Converter(const char* to, const char* from) : _cd(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return _cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return _cd; }

 private:
  iconv_t _cd;
};

// Where converted bytes go: the caller's buffer, or (to measure) a scratch
// buffer that is counted and reused.
class Sink {
 public:
  Sink(char* output, size_t capacity) : _output(output), _capacity(capacity) { Rewind(); }

  char** cursor() { return &_cursor; }
  size_t* room() { return &_room; }
  bool measuring() const { return _output == nullptr; }

  // Counts what the scratch buffer holds and empties it. Only when measuring.
  void Drain() {
    _total += static_cast<size_t>(_cursor - _scratch);
    _cursor = _scratch;
    _room = sizeof _scratch;
  }

  // Puts `count` bytes of a substitute; false when the caller's buffer is full.
  bool Put(const char* bytes, size_t count) {
    if (_room < count) {
      if (!measuring()) return false;
      Drain();
    }
    std::memcpy(_cursor, bytes, count);
    _cursor += count;
    _room -= count;
    return true;
  }

  size_t Total() {
    if (measuring()) {
      Drain();
      return _total;
    }
    return static_cast<size_t>(_cursor - _output);
  }

 private:
  void Rewind() {
    _cursor = measuring() ? _scratch : _output;
    _room = measuring() ? sizeof _scratch : _capacity;
  }

  char* _output;
  size_t _capacity;
  char _scratch[512];
  char* _cursor = nullptr;
  size_t _room = 0;
  size_t _total = 0;
};

// Runs the whole input through `cd` into `sink`. An input sequence iconv
// refuses is skipped by `skip(position, left)` bytes and replaced by
// `substitute`. False when the caller's buffer ran out.
template <typename Skip>
bool Run(iconv_t cd, const char* input, size_t inputBytes, const char* substitute,
         size_t substituteBytes, Sink* sink, Skip skip) {
  char* in = const_cast<char*>(input);
  size_t left = inputBytes;
  while (left > 0) {
    if (iconv(cd, &in, &left, sink->cursor(), sink->room()) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      if (!sink->measuring()) return false;
      sink->Drain();
    } else if (errno == EILSEQ || errno == EINVAL) {
      // EINVAL: the input ends inside a sequence; the rest is one bad piece.
      size_t skipped = errno == EINVAL ? left : skip(in, left);
      if (!sink->Put(substitute, substituteBytes)) return false;
      in += skipped;
      left -= skipped;
    } else {
      return false;
    }
  }
  // Ends any shift state of the target.
  while (iconv(cd, nullptr, nullptr, sink->cursor(), sink->room()) == static_cast<size_t>(-1)) {
    if (errno != E2BIG || !sink->measuring()) return false;
    sink->Drain();
  }
  return true;
}

// A count that no int32 holds is a failure.
int32_t Counted(size_t count) { return count > 0x7FFFFFFF ? 0 : static_cast<int32_t>(count); }

int32_t CodePageOfCodeset(const char* codeset) {
  if (codeset == nullptr) return 65001;
  if (std::strcmp(codeset, "UTF-8") == 0) return 65001;
  if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return 20127;
  int number = 0;
  char rest = 0;
  if (std::sscanf(codeset, "ISO-8859-%d%c", &number, &rest) == 1 && number >= 1 && number <= 15) {
    return 28590 + number;
  }
  if (std::sscanf(codeset, "CP%d%c", &number, &rest) == 1 && number > 0) return number;
  return 65001;
}

}  // namespace

bool PosixPlatform::IsCodePageInstalled(int32_t codePage) {
  char name[16];
  if (!IconvName(codePage, name)) return false;
  Converter to(name, kHostUtf16);
  Converter from(kHostUtf16, name);
  return to.ok() && from.ok();
}

int32_t PosixPlatform::SystemCodePage() { return CodePageOfCodeset(nl_langinfo(CODESET)); }

int32_t PosixPlatform::UserCodePage() {
  // A locale object of its own, so the process's locale stays as it is.
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (user == static_cast<locale_t>(nullptr)) return 0;
  int32_t codePage = CodePageOfCodeset(nl_langinfo_l(CODESET, user));
  freelocale(user);
  return codePage;
}

int32_t PosixPlatform::CodePageToUtf16(int32_t codePage, const char* input, int32_t length,
                                       KELCHAR* output, int32_t capacity) {
  char name[16];
  if (input == nullptr || length == 0 || length < -1 || !IconvName(codePage, name)) return 0;
  if (output != nullptr && capacity <= 0) return 0;
  size_t bytes = length == -1 ? std::strlen(input) + 1 : static_cast<size_t>(length);
  Converter cd(kHostUtf16, name);
  if (!cd.ok()) return 0;
  Sink sink(reinterpret_cast<char*>(output),
            output == nullptr ? 0 : static_cast<size_t>(capacity) * sizeof(KELCHAR));
  const KELCHAR replacement = kReplacement;
  auto oneByte = [](const char*, size_t) { return static_cast<size_t>(1); };
  if (!Run(cd.get(), input, bytes, reinterpret_cast<const char*>(&replacement), sizeof replacement,
           &sink, oneByte)) {
    return 0;
  }
  return Counted(sink.Total() / sizeof(KELCHAR));
}

int32_t PosixPlatform::Utf16ToCodePage(int32_t codePage, const KELCHAR* input, int32_t length,
                                       char* output, int32_t capacity) {
  char name[16];
  if (input == nullptr || length == 0 || length < -1 || !IconvName(codePage, name)) return 0;
  if (output != nullptr && capacity <= 0) return 0;
  size_t units = 0;
  if (length == -1) {
    while (input[units] != 0) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(length);
  }
  Converter cd(name, kHostUtf16);
  if (!cd.ok()) return 0;
  // The code page's own spelling of '?', asked of the same converter.
  char question[8] = {'?'};
  size_t questionBytes = 1;
  {
    KELCHAR mark = u'?';
    char* in = reinterpret_cast<char*>(&mark);
    size_t inLeft = sizeof mark;
    char* out = question;
    size_t outLeft = sizeof question;
    if (iconv(cd.get(), &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) &&
        iconv(cd.get(), nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1) &&
        out != question) {
      questionBytes = static_cast<size_t>(out - question);
    } else {
      question[0] = '?';
    }
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  Sink sink(output, output == nullptr ? 0 : static_cast<size_t>(capacity));
  // A character the code page lacks is one unit, or two for a surrogate pair.
  auto character = [](const char* at, size_t left) {
    KELCHAR first;
    std::memcpy(&first, at, sizeof first);
    if (first >= 0xD800 && first <= 0xDBFF && left >= 2 * sizeof(KELCHAR)) {
      KELCHAR second;
      std::memcpy(&second, at + sizeof(KELCHAR), sizeof second);
      if (second >= 0xDC00 && second <= 0xDFFF) return 2 * sizeof(KELCHAR);
    }
    return sizeof(KELCHAR);
  };
  if (!Run(cd.get(), reinterpret_cast<const char*>(input), units * sizeof(KELCHAR), question,
           questionBytes, &sink, character)) {
    return 0;
  }
  return Counted(sink.Total());
}

}  // namespace posix
}  // namespace platform
}  // namespace kel
