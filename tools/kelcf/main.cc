// kelcf: looks into compound documents and changes them from the command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kelcf/common.h"
#include "tools/kelcf/terminal.h"

namespace kelcf {

namespace {

struct Command {
  const char* name;
  int (*run)(const Args&);
  const char* usage;
  const char* summary;
  const char* help;
};

const Command kCommands[] = {
    {"create", CmdCreate, "kelcf create DOC", "make a new, empty document",
     "Makes a new document with an empty root storage. An existing file is not\n"
     "overwritten.\n"},
    {"ls", CmdLs, "kelcf ls [-l] [-R] DOC [PATH]", "list the elements of a storage",
     "Lists the storages and streams in the storage PATH (the root when left out);\n"
     "storages end with '/'.\n"
     "  -l  long form: kind, size in bytes, class id, creation and modification\n"
     "      times (UTC), name\n"
     "  -R  the whole tree below the storage, with paths\n"},
    {"cat", CmdCat, "kelcf cat DOC PATH", "write a stream's bytes to standard output",
     "Writes the bytes of the stream PATH to standard output. Nothing is written\n"
     "unless the whole stream could be read.\n"},
    {"put", CmdPut, "kelcf put DOC PATH [FILE|-]", "set a stream's content from a file",
     "Sets the content of the stream PATH from FILE, or from standard input when\n"
     "FILE is '-' or left out. The stream and the storages on the way are made when\n"
     "missing; an existing stream is replaced.\n"},
    {"mkdir", CmdMkdir, "kelcf mkdir DOC PATH", "make a storage",
     "Makes the storage PATH and any missing storages on the way. Fails when PATH\n"
     "already exists.\n"},
    {"rm", CmdRm, "kelcf rm [-r] DOC PATH", "remove a stream or a storage",
     "Removes the stream or storage PATH.\n"
     "  -r  also remove a storage that is not empty, with everything in it\n"},
    {"mv", CmdMv, "kelcf mv DOC PATH NEWNAME", "rename an element within its storage",
     "Gives the element PATH the name NEWNAME in the same storage. Fails when\n"
     "NEWNAME is taken.\n"},
    {"import", CmdImport, "kelcf import DOC DIR", "copy a folder tree into a document",
     "Copies every file and folder below DIR into the root of DOC (made when\n"
     "missing): folders become storages, files become streams, byte for byte.\n"
     "Existing streams of the same names are replaced.\n"},
    {"export", CmdExport, "kelcf export DOC DIR", "copy a document into a folder tree",
     "Writes every storage of DOC as a folder and every stream as a file below DIR\n"
     "(made when missing). Existing files are never overwritten.\n"},
    {"info", CmdInfo, "kelcf info DOC", "show the layout of a document",
     "Shows the envelope kind and positions, the catalogue block, the header's\n"
     "counters, the number of elements, the stream bytes, the free space and the\n"
     "file size.\n"},
    {"check", CmdCheck, "kelcf check DOC", "check a document's consistency",
     "Checks that every run lies inside the file, that no two runs overlap, that\n"
     "the free list is sorted and merged, that every directory entry is in the\n"
     "catalogue with the same kind, and that the header's counts and sums are\n"
     "right. Prints each fault; exits with 0 only when all hold.\n"},
    {"copy", CmdCopy, "kelcf copy SRC DST", "copy a whole document into another",
     "Copies every storage and stream of SRC into DST, at every depth. DST is made\n"
     "when missing; an existing DST keeps what SRC does not replace. DST changes\n"
     "in one transaction, committed when the whole copy is done.\n"},
    {"compact", CmdCompact, "kelcf compact DOC", "rewrite a document without free space",
     "Rewrites DOC from scratch through a safe save, so that no free space is left.\n"
     "The old file is kept until the new one is in place.\n"},
    {"demo", CmdDemo, "kelcf demo [--keep]", "show the tool on a sample document",
     "Makes a small sample document in a new temporary folder, shows its tree, one\n"
     "stream and its info, and checks it. The folder is removed at the end unless\n"
     "--keep is given.\n"},
};

const Command* Find(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

void PrintOverview(FILE* to) {
  std::fprintf(to,
               "usage: kelcf COMMAND [ARGS...]\n\n"
               "Looks into compound documents and changes them. DOC is a document file;\n"
               "PATH is an element inside it, '/'-separated UTF-8 ('/' is the root).\n"
               "A command that changes a document commits it once, at the end: when it\n"
               "fails, the document stays as it was.\n\n"
               "Commands:\n");
  for (const Command& c : kCommands) std::fprintf(to, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(to,
               "\n'kelcf COMMAND --help' describes one command. Exit status: 0 success,\n"
               "1 failure, 2 wrong usage.\n");
}

bool AsksForHelp(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

const char* UsageOf(const std::string& command) {
  const Command* c = Find(command);
  return c != nullptr ? c->usage : "";
}

}  // namespace kelcf

int main(int argc, char** argv) {
  using namespace kelcf;
  if (argc < 2) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2 && Find(argv[2]) != nullptr) {
      const Command* c = Find(argv[2]);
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
  Args args(argv + 2, argv + argc);
  if (AsksForHelp(args)) {
    std::printf("usage: %s\n\n%s", command->usage, command->help);
    return kExitOk;
  }
  // kelcf picks its own modes: QXDIR would turn the direct open of compact
  // into a transacted one that its Close does not commit.
  ClearEnvironment("QXDIR");
  try {
    return command->run(args);
  } catch (...) {
    std::fprintf(stderr, "kelcf: %s: out of memory\n", name.c_str());
    return kExitFailure;
  }
}
