// Element names as text and back: the one escape kelcf uses wherever a name
// meets text (what ls prints, every element path it takes, the file names
// export writes and import reads). Every name that can be a file name is
// written as it is; the escape is reversible, so each element has a text of
// its own that addresses it.
//
// The escapes, each a backslash and upper-case hex digits:
//   \xHH    a control character U+0001..U+001F or U+007F; 2F is '/'; 5C a
//           backslash that would otherwise start an escape; 80..FF a byte
//           of a file name that is not UTF-8 (kept in the element name as
//           the unit U+DC00 + HH)
//   \uHHHH  any other UTF-16 unit that has no place in text: U+0080..U+009F
//           and surrogates without their pair
// and three whole names: "\x00" is the empty name, "\x2E" is "." and
// "\x2E\x2E" is "..". A long file name export cannot write in one piece is
// split into folders whose names end in kContinued (see below).
#ifndef TOOLS_KELCF_NAMES_H_
#define TOOLS_KELCF_NAMES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace kelcf {

// The text of an element name, as ls prints it and element paths take it.
std::string EscapeName(const std::u16string& name);

// The file name export writes for an element name: EscapeName's text, except
// that bytes that came from a file name that is not UTF-8 are written as
// those bytes again (as \xHH only where the bytes would read as UTF-8).
std::string HostNameOf(const std::u16string& name);

// The element name that `text` stands for: escapes undone. With `rawBytes`
// (a file name of the host) bytes that are not UTF-8 are taken as the units
// that keep them; without it (an operand typed as text) they are refused.
// False for a text that names nothing: empty, a zero unit inside, or bytes
// that are not UTF-8 without `rawBytes`.
bool UnescapeName(const std::string& text, bool rawBytes, std::u16string* name);

// Ends the name of a folder that export makes when an element's file name
// is longer than the file system takes: the name goes on in the one entry
// of that folder. Import joins them again.
constexpr const char kContinued[] = "\\-";

// The file names export writes for an element name when HostNameOf's text
// is longer than `limit` bytes: pieces of at most `limit` bytes, split
// between characters and escapes, each but the last ending in kContinued,
// none of them "." or "..". One piece when the text fits.
// REQUIRES: limit >= 16.
std::vector<std::string> HostNamePieces(const std::u16string& name, size_t limit);

}  // namespace kelcf

#endif  // TOOLS_KELCF_NAMES_H_
