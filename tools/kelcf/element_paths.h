// Element paths as text: splitting what a person types into names under the
// escape of names.h, joining names back for display, and the name a host
// file takes.
#ifndef TOOLS_KELCF_ELEMENT_PATHS_H_
#define TOOLS_KELCF_ELEMENT_PATHS_H_

#include <string>
#include <vector>

namespace kelcf {

// "/"-separated UTF-8, the leading "/" optional; "" and "/" are the root;
// each component is a name under the escape of names.h. False for an empty
// component ("a//b"), "." or ".." (the names "." and ".." are "\x2E" and
// "\x2E\x2E"), or bad UTF-8.
bool SplitElementPath(const std::string& path, std::vector<std::u16string>* parts);
// The element name a host file takes: the last component of `file`. False
// when it has none ("", a trailing "/", "." or "..").
bool NameOfHostFile(const std::string& file, std::u16string* name);
// "/a/b", each name under the escape, for display and messages.
std::string JoinElementPath(const std::vector<std::u16string>& parts);
// "doc.k3:/a/b" for messages about an element.
std::string Subject(const std::string& doc, const std::vector<std::u16string>& parts);

}  // namespace kelcf

#endif  // TOOLS_KELCF_ELEMENT_PATHS_H_
