// info and check on standard compound files: what the library's examination
// of that format finds, printed as kelcf prints it for its own format.
#ifndef TOOLS_KELCF_COMPOUND_FILES_H_
#define TOOLS_KELCF_COMPOUND_FILES_H_

#include <string>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kelcf {

// Prints the header, the sectors and the mini stream of the compound file
// `doc` on `bytes`; returns the exit status.
int ShowCompoundFileInfo(const std::string& doc, KELILockBytes* bytes);

// Prints each fault ("DOC: fault: ...") and each note ("DOC: note: ...") of
// the compound file on `bytes`; *faults and *notes count them. A failure
// code, reported, when the file cannot be examined at all.
HRESULT CheckCompoundFile(const std::string& doc, KELILockBytes* bytes, unsigned* faults,
                          unsigned* notes);

// The line check ends with when no fault was found; `read` is what --read
// adds ("" or "; N streams read to the end").
void PrintCompoundFileSound(const std::string& doc, KELILockBytes* bytes, unsigned notes,
                            const std::string& read);

}  // namespace kelcf

#endif  // TOOLS_KELCF_COMPOUND_FILES_H_
