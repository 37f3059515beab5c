// A document's elements as lines of text, in one form for both sides of a
// comparison: what the independent reader printed, and what the library
// reads through its exported interfaces.
//
//   storage PATH CLSID STATEBITS CTIME MTIME
//   stream PATH SIZE SHA256 CTIME MTIME
//
// PATH is "/" for the root, else "/a/b"; each name is its UTF-8 with every
// byte outside 0x21..0x7E, and '%' and '/', as %XX. Times are raw FILETIMEs.
#ifndef TESTS_CFB_PEERS_LISTING_H_
#define TESTS_CFB_PEERS_LISTING_H_

#include <cstdint>
#include <map>
#include <string>

#include "kelsyscompfile/interfaces.h"

namespace kel {
namespace test {

// Path to the rest of its line ("storage ..." or "stream ...").
using Listing = std::map<std::string, std::string>;

// Bounds of a walk, so that a damaged tree cannot make it run away.
constexpr int kWalkMaxDepth = 32;
constexpr size_t kWalkMaxElements = 20000;

// Parses the reader's lines; false (with *error) on a malformed or repeated line.
bool ParseListing(const std::string& text, Listing* out, std::string* error);

// Everything below `root`, each stream read whole in Reads of `piece` bytes.
// Any call that fails, any disagreement between what the enumeration, the
// opened element's Stat, KELReadClassStg and the Reads say, children not in
// the format's order, and enumerators whose Reset, Skip, Clone or batched
// Next disagree with the first pass are added to *faults, one a line; the
// walk goes on past them where it can.
void WalkDocument(KELIStorage* root, uint32_t piece, Listing* out, std::string* faults);

// The lines of `want` that `found` lacks or holds otherwise, and the other
// way round, for a failure message; empty when the two are the same.
std::string ListingDifference(const Listing& want, const Listing& found);

// `unit` upper-cased as the format compares names, for the letters of
// ASCII, Latin-1, Greek and Cyrillic; any other unit as it is.
char16_t UpperUnit(char16_t unit);

// A name in the listing's spelling.
std::string ListingName(const KELCHAR* name);
std::string ListingName(const std::string& utf8);
// A class id in its usual text form, upper case.
std::string ClassIdText(const CLSID& clsid);

}  // namespace test
}  // namespace kel

#endif  // TESTS_CFB_PEERS_LISTING_H_
