/*
 * Turns a typed path into a list of decoded names and back into text, one component at a time. The
 * path is cut at slashes before any piece is unescaped, so a slash that came out of an escape
 * would stay inside its name. Error messages get their subject from the joined form.
 */
#include "tools/kelcf/element_paths.h"

#include <filesystem>

#include "tools/kelcf/names.h"

namespace kelcf {

bool SplitElementPath(const std::string& path, std::vector<std::u16string>* parts) {
  parts->clear();
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  if (start >= path.size()) return true;
  while (true) {
    size_t slash = path.find('/', start);
    // For "/a/b/" the pieces are "a", "b" and an empty last one, which ends the loop with two
    // names. In "a//b" the empty piece still has a slash after it, so the path is refused.
    std::string piece = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // A trailing "/" names the storage itself.
    if (piece.empty() && slash == std::string::npos && !parts->empty()) return true;
    if (piece.empty() || piece == "." || piece == "..") return false;
    std::u16string wide;
    if (!UnescapeName(piece, false, &wide)) return false;
    parts->push_back(wide);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool NameOfHostFile(const std::string& file, std::u16string* name) {
  name->clear();
  const std::string last = std::filesystem::path(file).filename().string();
  if (last.empty() || last == "." || last == "..") return false;
  // Named as import names it: escapes undone, bytes that are not UTF-8 kept.
  return UnescapeName(last, true, name);
}

std::string JoinElementPath(const std::vector<std::u16string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::u16string& p : parts) out += "/" + EscapeName(p);
  return out;
}

std::string Subject(const std::string& doc, const std::vector<std::u16string>& parts) {
  return doc + ":" + JoinElementPath(parts);
}

}  // namespace kelcf
