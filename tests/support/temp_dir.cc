/*
 * Gives each test a private folder on disk and a few whole-file helpers. The constructor makes a
 * uniquely named folder and the destructor deletes it; an empty _path marks a folder that was
 * never made. Paths are built as narrow strings, and Widen turns them into the UTF-16 form that
 * the library's calls take.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace kel {
namespace test {

TempDir::TempDir() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "kel_test_XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) _path = buffer.data();
}

TempDir::~TempDir() {
  if (_path.empty()) return;
  // With an error code remove_all reports a failure there and does not throw out of the
  // destructor.
  std::error_code error;
  std::filesystem::remove_all(_path, error);
}

std::string TempDir::File(const std::string& name) const { return _path + "/" + name; }

std::u16string TempDir::WideFile(const std::string& name) const { return Widen(File(name)); }

std::u16string Widen(const std::string& text) {
  std::u16string result;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t code = lead;
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // The mask drops the length bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // bytes to follow.
    if (extra != 0) code = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which becomes the surrogates D83D and DE00.
      code -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(code));
    }
  }
  return result;
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  // *content is left as it was when the file does not open.
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace test
}  // namespace kel
