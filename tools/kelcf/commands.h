// The commands of kelcf: their entry points, their usage lines and the
// parsing of their options.
#ifndef TOOLS_KELCF_COMMANDS_H_
#define TOOLS_KELCF_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelcf {

using Args = std::vector<std::string>;

// Every command takes its arguments after the command name and returns the
// exit status.
int CmdCreate(const Args& args);
int CmdLs(const Args& args);
int CmdCat(const Args& args);
int CmdPut(const Args& args);
int CmdMkdir(const Args& args);
int CmdRm(const Args& args);
int CmdMv(const Args& args);
int CmdImport(const Args& args);
int CmdExport(const Args& args);
int CmdInfo(const Args& args);
int CmdCheck(const Args& args);
int CmdCopy(const Args& args);
int CmdCompact(const Args& args);
int CmdConvert(const Args& args);
int CmdDemo(const Args& args);
int CmdRecover(const Args& args);

// Notes on standard error the files an unfinished safe save left beside the
// document at `path`, and what 'kelcf recover' would do with them.
void NoteLeftovers(const std::string& path);

// The usage line of a command ("kelcf cat DOC PATH"); "" for none.
const char* UsageOf(const std::string& command);

// Splits leading options from operands. `flags` lists the one-letter options
// allowed ("lR"), `longs` the long ones ("read" for --read), recorded in
// *seenLong; "--" ends the options. False (reported) for an unknown one.
bool ParseFlags(const std::string& command, const Args& args, const std::string& flags,
                std::string* seen, Args* operands, const std::vector<std::string>& longs = {},
                std::vector<std::string>* seenLong = nullptr);

// Takes '--format F' (or '--format=F') out of `args`, up to "--": for F
// "k3" *sectorSize is 0 (the library's own format), for "cfb" 512 and for
// "cfb4" 4096 (a standard compound file of version 3 or 4); *given says
// whether the option was there. False (reported as wrong usage of
// `command`) for a missing or unknown F.
bool TakeFormat(const std::string& command, Args* args, uint32_t* sectorSize, bool* given);

}  // namespace kelcf

#endif  // TOOLS_KELCF_COMMANDS_H_
