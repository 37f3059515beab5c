/*
 * Turns result codes into words and writes the program's failure messages to standard error. Code
 * names and meanings come from one table, searched from the top, with fixed fallback texts for
 * codes it lacks. The reporting functions return an exit status rather than the result code, so a
 * command can report and leave in a single return statement, while callers that pass on an HRESULT
 * must return their own rc.
 */
#include "tools/kelcf/errors.h"

#include <cstdio>

#include "tools/kelcf/commands.h"

namespace kelcf {

namespace {

struct CodeText {
  HRESULT code;
  const char* name;
  const char* meaning;
};

// Lookup takes the first match, so a second entry for the same code would never be used. The texts
// are literals, so the pointers handed out stay valid for the whole run.
const CodeText kCodes[] = {
    {S_OK, "S_OK", "success"},
    {S_FALSE, "S_FALSE", "negative answer"},
    {E_NOINTERFACE, "E_NOINTERFACE", "interface not offered"},
    {E_FAIL, "E_FAIL", "general failure"},
    {E_INVALIDARG, "E_INVALIDARG", "invalid argument"},
    {TYPE_E_CANTCREATETMPFILE, "TYPE_E_CANTCREATETMPFILE", "cannot create a temporary file"},
    {STG_E_INVALIDFUNCTION, "STG_E_INVALIDFUNCTION", "operation not possible here"},
    {STG_E_FILENOTFOUND, "STG_E_FILENOTFOUND", "no such file or element"},
    {STG_E_PATHNOTFOUND, "STG_E_PATHNOTFOUND", "no such folder"},
    {STG_E_TOOMANYOPENFILES, "STG_E_TOOMANYOPENFILES",
     "too many open files, or storages nested more than 256 deep"},
    {STG_E_ACCESSDENIED, "STG_E_ACCESSDENIED", "access denied"},
    {STG_E_INVALIDHANDLE, "STG_E_INVALIDHANDLE", "the element is no longer open"},
    {STG_E_INSUFFICIENTMEMORY, "STG_E_INSUFFICIENTMEMORY", "out of memory"},
    {STG_E_INVALIDPOINTER, "STG_E_INVALIDPOINTER", "invalid pointer"},
    {STG_E_SEEKERROR, "STG_E_SEEKERROR", "cannot seek"},
    {STG_E_WRITEFAULT, "STG_E_WRITEFAULT", "write failed"},
    {STG_E_READFAULT, "STG_E_READFAULT", "read failed or file too short"},
    {STG_E_LOCKVIOLATION, "STG_E_LOCKVIOLATION", "the document is in use"},
    {STG_E_FILEALREADYEXISTS, "STG_E_FILEALREADYEXISTS", "the name already exists"},
    {STG_E_INVALIDPARAMETER, "STG_E_INVALIDPARAMETER", "invalid parameter"},
    {STG_E_MEDIUMFULL, "STG_E_MEDIUMFULL", "no room left (disk or 4 GiB limit)"},
    {STG_E_INVALIDHEADER, "STG_E_INVALIDHEADER", "not a document of this format"},
    {STG_E_INVALIDNAME, "STG_E_INVALIDNAME", "invalid name"},
    {STG_E_UNKNOWN, "STG_E_UNKNOWN", "unknown error"},
    {STG_E_UNIMPLEMENTEDFUNCTION, "STG_E_UNIMPLEMENTEDFUNCTION", "not offered"},
    {STG_E_INVALIDFLAG, "STG_E_INVALIDFLAG", "invalid mode"},
    {STG_E_REVERTED, "STG_E_REVERTED", "the element was removed or reverted"},
    {STG_E_DOCFILECORRUPT, "STG_E_DOCFILECORRUPT", "the document is damaged"},
    {STG_E_DOCFILETOOLARGE, "STG_E_DOCFILETOOLARGE", "the document is larger than 4 GiB"},
};

const CodeText* Lookup(HRESULT rc) {
  for (const CodeText& c : kCodes) {
    if (c.code == rc) return &c;
  }
  return nullptr;
}

}  // namespace

const char* CodeName(HRESULT rc) {
  // A code missing from the table yields "UNKNOWN" rather than null, so the result can go straight
  // into a printf format.
  const CodeText* c = Lookup(rc);
  return c != nullptr ? c->name : "UNKNOWN";
}

const char* CodeMeaning(HRESULT rc) {
  const CodeText* c = Lookup(rc);
  return c != nullptr ? c->meaning : "unknown result";
}

int Fail(const std::string& action, const std::string& subject, HRESULT rc, const char* detail) {
  // Only the last field gives way to detail; the name and number are printed either way, so an
  // unlisted code can still be identified from its hex digits. The cast matches the unsigned
  // argument that %X expects.
  std::fprintf(stderr, "kelcf: cannot %s '%s': %s (0x%08X): %s\n", action.c_str(), subject.c_str(),
               CodeName(rc), static_cast<unsigned>(rc),
               detail != nullptr ? detail : CodeMeaning(rc));
  return kExitFailure;
}

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "kelcf: %s\n", message.c_str());
  const char* usage = UsageOf(command);
  // Both a null and an empty usage text lead to the general hint, so an unknown command name is
  // not repeated in the suggested help call.
  if (usage != nullptr && usage[0] != '\0') {
    std::fprintf(stderr, "usage: %s\nTry 'kelcf %s --help'.\n", usage, command.c_str());
  } else {
    std::fprintf(stderr, "Try 'kelcf --help'.\n");
  }
  return kExitUsage;
}

int Interrupted(const std::string& command, const std::string& doc, bool inPlace) {
  // An in-place change cannot promise that the document is untouched, so the two cases need
  // different wording although both end with the same status.
  if (inPlace) {
    std::fprintf(stderr,
                 "kelcf: %s: interrupted; '%s' was changed in place and may hold part of the "
                 "change\n",
                 command.c_str(), doc.c_str());
    return kExitFailure;
  }
  std::fprintf(stderr, "kelcf: %s: interrupted; '%s' is as it was\n", command.c_str(), doc.c_str());
  return kExitFailure;
}

}  // namespace kelcf
