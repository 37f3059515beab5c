// kelcf: looks into compound documents and changes them from the command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/documents.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/terminal.h"

// The version of the project kelcf was built with.
#ifndef KELCF_VERSION
#define KELCF_VERSION "unknown"
#endif

namespace kelcf {

namespace {

// One row of the command table. The name finds the row, the function does the work, and the three
// texts serve the usage line, the overview and the full help.
struct Command {
  // Compared whole with the first word left on the command line, so neither abbreviations nor
  // another letter case match.
  const char* name;
  // Gets the words after the command name, with each --wait before "--" already taken out by
  // TakeWait. What it returns becomes the exit status of the process, so it has to be one of the
  // statuses the overview promises.
  int (*run)(const Args&);
  // Printed after "usage: " with the line break added by the printing code, so the text itself has
  // none. UsageOf hands out the same text.
  const char* usage;
  // One line for the command list of the overview, again without a line break of its own.
  const char* summary;
  // Printed last and as it stands, with nothing after it, so each text has to end in its own line
  // break.
  const char* help;
};

// The one place that makes a command known: Find, the overview, the help texts and UsageOf all
// read this table, and the overview lists the rows in the order given here. The initializers
// follow the field order of Command. Three of them are plain strings in a row (usage, summary,
// help), so swapping two would still compile and only show up in the output.
const Command kCommands[] = {
    {"create", CmdCreate, "kelcf create [--format k3|cfb|cfb4] DOC", "make a new, empty document",
     "Makes a new document with an empty root storage. An existing file is not\n"
     "overwritten.\n"
     "  --format k3    the library's own format (the default)\n"
     "  --format cfb   a standard compound file, version 3 (512-byte sectors)\n"
     "  --format cfb4  a standard compound file, version 4 (4096-byte sectors)\n"},
    {"ls", CmdLs, "kelcf ls [-l] [-R] DOC [PATH]", "list the elements of a storage",
     "Lists the storages and streams in the storage PATH (the root when left out);\n"
     "storages end with '/'. Names are printed under the escape of 'kelcf --help',\n"
     "so that every line can be given back as a PATH.\n"
     "  -l  long form: kind, size in bytes, class id, creation and modification\n"
     "      times (UTC), name\n"
     "  -R  the whole tree below the storage, with paths\n"},
    {"cat", CmdCat, "kelcf cat DOC PATH", "write a stream's bytes to standard output",
     "Writes the bytes of the stream PATH to standard output, as they are read.\n"
     "The first 4 MiB are held back until read: a stream no longer than that\n"
     "writes nothing when a read fails. When a read of a longer stream fails after\n"
     "bytes went out, the error says the output is incomplete and how many bytes\n"
     "went out, and the exit status is 1.\n"},
    {"put", CmdPut, "kelcf put DOC PATH [FILE|-]", "set a stream's content from a file",
     "Sets the content of the stream PATH from FILE, or from standard input when\n"
     "FILE is '-' or left out. A PATH that ends in '/' names a storage, and the\n"
     "stream takes FILE's own name in it. The document, the storages on the way\n"
     "and the stream are made when missing; an existing stream is replaced.\n"},
    {"mkdir", CmdMkdir, "kelcf mkdir DOC PATH", "make a storage",
     "Makes the storage PATH and any missing storages on the way (and the\n"
     "document when missing). Fails when PATH already exists.\n"},
    {"rm", CmdRm, "kelcf rm [-r] DOC PATH", "remove a stream or a storage",
     "Removes the stream or storage PATH.\n"
     "  -r  also remove a storage that is not empty, with everything in it\n"},
    {"mv", CmdMv, "kelcf mv DOC PATH NEWNAME", "rename an element within its storage",
     "Gives the element PATH the name NEWNAME in the same storage. Fails when\n"
     "NEWNAME is taken.\n"},
    {"import", CmdImport, "kelcf import [-L] DOC DIR", "copy a folder tree into a document",
     "Copies every file and folder below DIR into the root of DOC (made when\n"
     "missing): folders become storages, files become streams, byte for byte.\n"
     "Existing streams of the same names are replaced. File names are taken under\n"
     "the escape of 'kelcf --help' (export's escapes undone, bytes that are not\n"
     "UTF-8 kept as \\xHH). Symbolic links, FIFOs, devices and DOC itself (when it\n"
     "lies in DIR) are skipped, each named on standard error; a summary line says\n"
     "what was imported and how many were skipped.\n"
     "  -L  follow symbolic links, to files and to folders alike (a link to a\n"
     "      folder the import is inside is still skipped)\n"},
    {"export", CmdExport, "kelcf export [--skip-existing|--force] DOC DIR",
     "copy a document into a folder tree",
     "Writes every storage of DOC as a folder and every stream as a file below DIR\n"
     "(made when missing). A name that cannot be a file name is written under the\n"
     "escape of 'kelcf --help', which import undoes; a name longer than the file\n"
     "system takes goes on in a folder whose name ends in '\\-'. An existing file\n"
     "is never overwritten unless --force is given; a symbolic link below DIR is\n"
     "never followed. A summary line says what was written and skipped.\n"
     "  --skip-existing  keep a file that is there (to finish a partial export)\n"
     "  --force          replace a regular file that is there\n"},
    {"info", CmdInfo, "kelcf info DOC", "show the layout of a document",
     "Shows the envelope kind and positions, the catalogue block, the header's\n"
     "counters, the number of elements, the stream bytes, the free space and the\n"
     "file size. On a standard compound file: its version, sector sizes, the\n"
     "header's counts of FAT, DIFAT, mini FAT and directory sectors and its first\n"
     "sectors, what the chains hold, the sectors used, free and taken but reached\n"
     "by no chain, the mini stream's size and mini sectors, the elements and the\n"
     "stream bytes, and how many notes and faults 'kelcf check' would print.\n"},
    {"check", CmdCheck, "kelcf check [--read] DOC", "check a document's structure",
     "A structural check: that every run lies inside the file, that no two runs\n"
     "overlap, that the free list is sorted and merged, that every directory entry\n"
     "is in the catalogue with the same kind, and that the header's counts and\n"
     "sums are right. The format keeps no checksums of data, so changed bytes\n"
     "inside a stream cannot be found. Prints each fault; exits with 0 only when\n"
     "all hold.\n"
     "On a standard compound file: the header, the DIFAT, the FAT and every chain\n"
     "(no loop, none leaving the file, running into a marker or into another\n"
     "chain, none shorter than its stream), the directory's tree (no cycle, no\n"
     "entry reached twice, sound names, none twice in a storage), and no sector\n"
     "taken that no chain reaches. Departures from the format that common writers\n"
     "make and that reading tolerates are printed as notes and do not fail it.\n"
     "  --read  also read every stream to its end\n"},
    {"copy", CmdCopy, "kelcf copy SRC DST", "copy a whole document into another",
     "Copies every storage and stream of SRC into DST, at every depth. DST is made\n"
     "when missing; an existing DST keeps what SRC does not replace. DST changes\n"
     "in one transaction, committed when the whole copy is done (a standard\n"
     "compound file DST is changed in place). 'convert' makes a new DST in a\n"
     "chosen format.\n"},
    {"convert", CmdConvert, "kelcf convert [--format k3|cfb|cfb4] SRC DST",
     "write a document anew in another format",
     "Writes every storage and stream of SRC into the new document DST, in the\n"
     "format --format names (as for create), else in the other one: a document of\n"
     "the library's own format becomes a standard compound file of version 3, a\n"
     "standard compound file one of the own format. The tree, every stream's\n"
     "bytes and the storages' class ids go across; state bits and the storages'\n"
     "creation and modification times go into a standard compound file, which\n"
     "stores no stream times (the own format has no state bits and gives new\n"
     "elements times of their own). A name the target\n"
     "cannot take (a standard compound file takes 31 UTF-16 units at most, and\n"
     "no '/', '\\', ':' or '!') fails the conversion. DST must not exist: an\n"
     "existing file is never replaced. On failure DST is removed again.\n"},
    {"compact", CmdCompact, "kelcf compact DOC", "rewrite a document without free space",
     "Rewrites DOC from scratch through a safe save, so that no free space is left.\n"
     "The old file is kept until the new one is in place. A standard compound file\n"
     "is written anew in its own version and sector size, without free sectors.\n"},
    {"recover", CmdRecover, "kelcf recover DOC", "put a document back after a failed safe save",
     "Looks beside DOC for the files a safe save leaves when it is cut short\n"
     "(docs/safe-save.md) and does what that page says: when DOC is missing, its\n"
     "backup '.<hex>.NAME.bck' is moved back to DOC and the unfinished new document\n"
     "'.<hex>' removed; when DOC is there, a backup and the temporary document of\n"
     "its save are stale and removed; a temporary document without any backup is\n"
     "removed. Each step is printed. Nothing is touched while another process\n"
     "holds one of the files (a save still running), nor when DOC is missing and\n"
     "several backups are there. Commands that cannot open DOC name such files.\n"},
    {"demo", CmdDemo, "kelcf demo [--keep]", "show the tool on a sample document",
     "Makes a small sample document in a new temporary folder, shows its tree, one\n"
     "stream and its info, and checks it. The folder is removed at the end unless\n"
     "--keep is given.\n"},
};

// A linear search over the table. The pointer returned stays valid for the whole run because the
// table is static, and null means that no row has that name, which is also the answer for an empty
// name.
const Command* Find(const std::string& name) {
  for (const Command& c : kCommands) {
    // The std::string on the left makes this a comparison of contents, not of pointers.
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The caller picks the stream: stdout when help was asked for, stderr when the command is missing,
// so that an error never mixes with output that is piped on.
void PrintOverview(FILE* to) {
  // This text is itself the format string, so a percent sign added to it would have to be doubled.
  // The help texts in the table go through %s and need no such care.
  std::fprintf(to,
               "usage: kelcf COMMAND [ARGS...]\n\n"
               "Looks into compound documents and changes them. DOC is a document file;\n"
               "PATH is an element inside it, '/'-separated UTF-8 ('/' is the root).\n"
               "\nA DOC may also be a standard compound file (.doc, .xls, .ppt, .msi, .msg\n"
               "and the like), told by its content: every command works on one ('create\n"
               "--format cfb' or 'cfb4' makes one, 'convert' turns one into the own format\n"
               "and back). Reading goes to any size; a change is written to the file in\n"
               "place, touching only what it changes, and up to 2 GiB. Such a change is\n"
               "not one transaction: a command that fails or is interrupted partway can\n"
               "leave part of its change in the file.\n"
               "\nNames: what cannot be written as text or a file name is escaped, the\n"
               "same way in ls, in every PATH, and in the files of export and import:\n"
               "  \\xHH    U+0001-U+001F and U+007F; \\x2F is '/'; \\x5C a backslash that\n"
               "          would start an escape; \\x80-\\xFF a byte of a file name that\n"
               "          is not UTF-8\n"
               "  \\uHHHH  U+0080-U+009F and surrogates without their pair\n"
               "  \\x00, \\x2E, \\x2E\\x2E  the names '', '.' and '..'\n"
               "Hex digits are upper-case; every other name is written as it is.\n\n"
               "A command that changes a document of the own format commits it once, at\n"
               "the end: when it fails, the document stays as it was.\n\n"
               "Commands:\n");
  // The column is 8 wide and the longest names now, such as "convert", have 7 letters. A name of
  // more than 8 would push its summary out of line.
  for (const Command& c : kCommands) std::fprintf(to, "  %-8s %s\n", c.name, c.summary);
  // Also a format string without arguments, under the same rule for percent signs as the first
  // part.
  std::fprintf(to,
               "\nSizes: a document in a file holds at most 2 GiB (its positions stay below\n"
               "2^31); the format itself addresses 4 GiB, which documents in memory reach.\n"
               "Standard compound files are read past both (version 4 passes 4 GiB).\n"
               "A stream holds less than 4 GiB, an element name at most 511 UTF-16 units,\n"
               "and storages nest at most 256 deep.\n"
               "\nEnvironment:\n"
               "  STGFORMAT  the format new documents are made in: 'D' (the default) the\n"
               "             library's own; any other letter a standard compound file of\n"
               "             version 3 (create --format and convert choose for themselves)\n"
               "  QXDIR      the library's choice of transacted opens for hosts that ask\n"
               "             for direct ones; kelcf picks its own modes and ignores it\n"
               "\nOptions of every command:\n"
               "  --wait SECONDS  when another process holds the document, try again\n"
               "                  until it is free or SECONDS have passed (default 0)\n"
               "\n'kelcf COMMAND --help' describes one command; 'kelcf --version' says\n"
               "which kelcf this is. Exit status: 0 success,\n"
               "1 failure, 2 wrong usage.\n");
}

// Takes '--wait SECONDS' (or '--wait=SECONDS') out of `args`, up to "--".
// False (reported as wrong usage of `command`) for a value that is not a
// whole number of seconds.
bool TakeWait(const std::string& command, Args* args) {
  // The size is read again on each pass because the erase below shortens the list.
  for (size_t i = 0; i < args->size(); ++i) {
    // Refers into the list, so it must not be used once the erase below has run. The value is
    // copied out before that.
    const std::string& a = (*args)[i];
    // The "--" itself stays in the list for the command to see, and a --wait after it is an
    // ordinary argument, such as a file of that name.
    if (a == "--") return true;
    std::string value;
    size_t taken = 1;
    if (a == "--wait") {
      // Without this check the next line would read past the end of the list when --wait is the
      // last word.
      if (i + 1 >= args->size()) {
        UsageError(command, "--wait needs SECONDS");
        return false;
      }
      value = (*args)[i + 1];
      // Two words go, the option and its value. The form with "=" is a single word and keeps the 1
      // set above.
      taken = 2;
    } else if (a.rfind("--wait=", 0) == 0) {
      // "--wait=" has 7 characters, so "--wait=30" gives "30" and a bare "--wait=" gives an empty
      // value, which the digit check refuses.
      value = a.substr(7);
    } else {
      continue;
    }
    // Nine digits at most give 999999999, which fits in 32 bits, so std::stoul below can neither
    // throw nor lose anything in the cast. A sign, a blank or a fraction ("-1", "1.5") is refused,
    // and so are ten digits even when the first are zeros.
    const bool digits = !value.empty() && value.size() <= 9 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
      UsageError(command, "--wait needs a whole number of SECONDS, not '" + value + "'");
      return false;
    }
    // Takes effect at once and for each --wait in turn, so a good one is already set when a later
    // one turns out wrong.
    SetWaitSeconds(static_cast<unsigned>(std::stoul(value)));
    // From {"-l", "--wait", "5", "DOC"} with i = 1 and taken = 2 this leaves {"-l", "DOC"}.
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i + taken));
    // The next word has moved into place i, and the loop's ++i would skip it. At i = 0 the
    // unsigned index wraps round and ++i brings it back to 0, which is well defined.
    --i;
  }
  return true;
}

// Looks at each word before "--", even one that stands as the value of another option. An element
// or file named "-h" can therefore only be given after "--".
bool AsksForHelp(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

// Defined outside the unnamed namespace so that other files can call it while the table stays
// private to this one. An unknown or empty command gives an empty string, never null.
const char* UsageOf(const std::string& command) {
  const Command* c = Find(command);
  return c != nullptr ? c->usage : "";
}

}  // namespace kelcf

int main(int argc, char** argv) {
  using namespace kelcf;
  Args all(argv + 1, argv + argc);
  // '--wait SECONDS' may come before the command as well as among its
  // arguments.
  while (!all.empty() && (all[0] == "--wait" || all[0].rfind("--wait=", 0) == 0)) {
    // Cuts off just the option and its value, so that TakeWait cannot reach the command's own
    // words. With a lone "--wait" the minimum is 1, and TakeWait then reports the missing value.
    Args head(all.begin(), all.begin() + std::min<size_t>(all[0] == "--wait" ? 2 : 1, all.size()));
    // Kept now because TakeWait empties head when it succeeds.
    const size_t size = head.size();
    // No command is known yet, hence the empty name. TakeWait has already reported what was wrong.
    if (!TakeWait("", &head)) return kExitUsage;
    // Drops as many words as were copied: {"--wait", "5", "ls"} becomes {"ls"}. At least one goes
    // each time, so the loop ends.
    all.erase(all.begin(), all.begin() + static_cast<long>(size));
  }
  // Reached with no words at all and also with nothing but waits, as in "kelcf --wait 5".
  if (all.empty()) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  const std::string name = all[0];
  // Looked for only in the command's place; after a command name the word is left to that command.
  if (name == "--version") {
    std::printf("kelcf %s\n", KELCF_VERSION);
    return kExitOk;
  }
  if (name == "--help" || name == "-h" || name == "help") {
    // A name that is not in the table falls through to the overview and still ends with success,
    // as does "help" alone.
    if (name == "help" && all.size() > 1 && Find(all[1]) != nullptr) {
      const Command* c = Find(all[1]);
      std::printf("usage: %s\n\n%s", c->usage, c->help);
      return kExitOk;
    }
    PrintOverview(stdout);
    return kExitOk;
  }
  const Command* command = Find(name);
  if (command == nullptr) {
    std::fprintf(stderr, "kelcf: unknown command '%s'\nTry 'kelcf --help'.\n", name.c_str());
    return kExitUsage;
  }
  Args args(all.begin() + 1, all.end());
  // Asked before TakeWait, so that a faulty --wait does not keep the help from being shown.
  if (AsksForHelp(args)) {
    std::printf("usage: %s\n\n%s", command->usage, command->help);
    return kExitOk;
  }
  if (!TakeWait(name, &args)) return kExitUsage;
  // kelcf picks its own modes: QXDIR would turn the direct open of compact
  // into a transacted one that its Close does not commit.
  ClearEnvironment("QXDIR");
  // An exception that leaves the command ends as a message and a failure status rather than in
  // std::terminate, and catching it makes sure the stack is unwound, so the destructors of the
  // command's local objects run.
  try {
    return command->run(args);
  } catch (...) {
    std::fprintf(stderr, "kelcf: %s: out of memory\n", name.c_str());
    return kExitFailure;
  }
}
