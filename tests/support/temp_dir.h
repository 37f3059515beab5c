// A fresh temporary folder for one test, removed with everything in it when
// the object goes.
#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

#include "kelsyscompfile/types.h"

namespace kel {
namespace test {

class TempDir {
 public:
  // Creates the folder; Path() is empty when that failed.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing separator.
  const std::string& Path() const { return _path; }
  // `name` inside the folder, as a narrow path and as a UTF-16 path.
  std::string File(const std::string& name) const;
  std::u16string WideFile(const std::string& name) const;

 private:
  std::string _path;
};

// The UTF-16 spelling of an ASCII or UTF-8 path.
std::u16string Widen(const std::string& text);

// Whole-file helpers for checking what the library left on disk.
bool WriteWholeFile(const std::string& path, const std::string& content);
bool ReadWholeFile(const std::string& path, std::string* content);
bool FileExists(const std::string& path);

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
