// What kelcf says when something fails: its exit statuses, the names and
// meanings of result codes, and the messages on standard error.
#ifndef TOOLS_KELCF_ERRORS_H_
#define TOOLS_KELCF_ERRORS_H_

#include <string>

#include "kelsyscompfile/kelsyscompfile.h"

namespace kelcf {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Name and short meaning of a result code ("STG_E_FILENOTFOUND", "no such
// file or element"); "unknown result" for codes the table lacks.
const char* CodeName(HRESULT rc);
const char* CodeMeaning(HRESULT rc);

// Writes "kelcf: cannot <action> '<subject>': NAME (0x...): meaning" (the
// meaning replaced by `detail` when given) to standard error; returns
// kExitFailure.
int Fail(const std::string& action, const std::string& subject, HRESULT rc,
         const char* detail = nullptr);
// "kelcf: <message>" and the command's usage line on standard error;
// returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// Reports an interrupt that stopped a change of `doc` ("...; 'doc' is as it
// was", or with `inPlace` that the document may hold part of the change);
// returns kExitFailure.
int Interrupted(const std::string& command, const std::string& doc, bool inPlace = false);

}  // namespace kelcf

#endif  // TOOLS_KELCF_ERRORS_H_
