// kelcf demo: the tool at work on a small sample document.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/kelcf/commands.h"
#include "tools/kelcf/errors.h"
#include "tools/kelcf/host_files.h"
#include "tools/kelcf/terminal.h"

namespace kelcf {

namespace fs = std::filesystem;

namespace {

// The folder tree that becomes the sample document.
struct SampleFile {
  // Relative to the sample's files folder, in UTF-8 with '/' between parts; CmdDemo turns it into
  // a host path with fs::u8path, so a name such as the one with the globe goes through unchanged.
  const char* path;
  std::string content;
};

// Gives the 256 byte values 0 to 255 in order. Zero bytes and line ends are among them, so the
// sample has one stream that is not text; the string's length, not a terminator, says where it
// ends.
std::string Numbers() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

int Show(const char* command, int (*run)(const Args&), const Args& args) {
  std::string line = std::string("$ kelcf ") + command;
  for (const std::string& a : args) line += " " + a;
  std::printf("\n%s\n", line.c_str());
  // Flushed before the run so that the command line shows ahead of anything the command writes to
  // stderr.
  std::fflush(stdout);
  int status = run(args);
  std::fflush(stdout);
  return status;
}

}  // namespace

int CmdDemo(const Args& args) {
  bool keep = false;
  for (const std::string& a : args) {
    if (a == "--keep") {
      keep = true;
    } else {
      return UsageError("demo", "unknown argument '" + a + "'");
    }
  }
  std::string folder;
  if (!MakeTempFolder("kelcf-demo-", &folder)) {
    return Fail("make", "a temporary folder", STG_E_ACCESSDENIED);
  }
  const fs::path base(folder);
  const fs::path source = base / "files";
  const std::string doc = (base / "sample.k3").string();
  const SampleFile files[] = {
      {"readme.txt",
       "Hello from KELSysCompFile.\n"
       "This stream lives in a compound document: one file holding a tree of\n"
       "storages and streams, like a folder tree in a single file.\n"},
      {"notes/todo.txt", "- try kelcf ls -l -R\n- try kelcf put and kelcf rm\n"},
      {"notes/ideas.md", "# Ideas\n\nKeep every version until the document is saved.\n"},
      {"data/numbers.bin", Numbers()},
      {"data/deep/nested/leaf.txt", "a leaf three storages down\n"},
      {u8"Gr\u00fc\u00dfe \U0001F30D.txt", "a name beyond the 16-bit range\n"},
  };
  int status = kExitOk;
  for (const SampleFile& f : files) {
    const fs::path path = source / fs::u8path(f.path);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error || WriteNewHostFile(path.string(), f.content) != S_OK) {
      status = Fail("write", path.string(), STG_E_WRITEFAULT);
      // Leaves the loop rather than the function, so that the temporary folder is still removed
      // below.
      break;
    }
  }

  if (status == kExitOk) {
    std::printf("A sample document in %s, made from the folder %s.\n", doc.c_str(),
                source.string().c_str());
    status = Show("import", CmdImport, {doc, source.string()});
  }
  // Each step runs only while the ones before it succeeded; the first status that is not kExitOk
  // skips the rest and is what the demo returns.
  if (status == kExitOk) status = Show("ls", CmdLs, {"-l", "-R", doc});
  if (status == kExitOk) status = Show("cat", CmdCat, {doc, "/readme.txt"});
  if (status == kExitOk) status = Show("info", CmdInfo, {doc});
  if (status == kExitOk) status = Show("check", CmdCheck, {doc});

  std::error_code error;
  if (keep) {
    std::printf("\nThe sample stays in %s; 'kelcf --help' lists what else to try.\n",
                folder.c_str());
  } else {
    // With the error code passed in, a folder that cannot be removed neither throws nor changes
    // the exit status.
    fs::remove_all(base, error);
    std::printf(
        "\nDone ('kelcf demo --keep' keeps the sample; 'kelcf --help' lists the "
        "commands).\n");
  }
  return status;
}

}  // namespace kelcf
