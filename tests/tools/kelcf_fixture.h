// Runs the built kelcf on documents in a fresh folder per test, and looks at
// what it left through the library itself.
#ifndef TESTS_TOOLS_KELCF_FIXTURE_H_
#define TESTS_TOOLS_KELCF_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelsyscompfile/types.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/run_program.h"

namespace kel {
namespace test {

using Args = std::vector<std::string>;
// Relative paths ("a/b.txt") to file contents; a folder is "a/" to "".
using HostTree = std::map<std::string, std::string>;
// Element paths to stream contents; a storage is "/a/" to "".
using DocTree = std::map<std::string, std::string>;

class KelcfTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // kelcf with `args`, run in Work(), with `env` added to its environment
  // (the signal and the kill as RunProgram takes them).
  ProgramResult Kelcf(const Args& args, const std::string& input = std::string(),
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      long terminateAfterMicros = -1, long killAfterMillis = -1);
  // kelcf with `args`, standard input read from the file `inputFile`, or
  // standard output written to the file `outputFile` (and not caught).
  ProgramResult KelcfFromFile(const Args& args, const std::string& inputFile);
  ProgramResult KelcfToFile(const Args& args, const std::string& outputFile);
  // The file a run of kelcf writes its standard error to while it runs, so
  // that a test can see how far a run in another thread has come.
  std::string StandardErrorFile() const { return _io.File("stderr"); }
  // The folder the tool runs in; documents are named relative to it.
  const std::string& Work() const { return _work.Path(); }
  std::string At(const std::string& name) const { return _work.File(name); }

  // "d.k3": /text ("hello\n"), /binary (all 256 byte values), /dir/inner,
  // /dir/sub/deep, /empty (a storage with nothing in it).
  void MakeSample(const std::string& doc = "d.k3");

  // Every element of the document through the library: path, kind, size,
  // times, class id and the whole content of every stream; the root's class
  // id. "" when it cannot
  // be opened.
  std::string Dump(const std::string& doc) const;
  // Paths and contents only: "/a/" for a storage, "/a/b" to its bytes. Names
  // are spelt as in Dump, units outside ASCII as a backslash, u and four hex
  // digits, so that a surrogate pair shows as two. Empty when the
  // document cannot be opened.
  DocTree Tree(const std::string& doc) const;
  // Gives the storage `name` of the root of `doc` (the root itself for "") a
  // class id, through the library (kelcf has no command for it).
  void SetClassOfChild(const std::string& doc, const std::u16string& name, const CLSID& id) const;
  // Adds a stream of any name (one kelcf could not type, too) to the root of
  // `doc`, through the library.
  void AddStream(const std::string& doc, const std::u16string& name, const std::string& data) const;
  // The sample document's Tree.
  static DocTree SampleTree();

  // Makes the files and folders of `tree` below `base` (relative to Work()).
  void WriteTree(const std::string& base, const HostTree& tree) const;
  // Everything below `base` (relative to Work()).
  HostTree ReadTree(const std::string& base) const;

 private:
  TempDir _work;
  TempDir _io;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_TOOLS_KELCF_FIXTURE_H_
