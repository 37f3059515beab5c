// An installer package made at test time by msitools' own tools, changed
// through the library (the embedded payload stream rewritten, a stream
// added): msiinfo must still read its tables and streams, and give back the
// new bytes. The payload is rewritten because msiinfo hands out a stream's
// bytes without looking into them; the tables' and the summary
// information's streams it parses, so those stay as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cfb_peers/authoring.h"
#include "tests/cfb_peers/peer_documents.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace test {
namespace {

enum class Maker { kWixl, kMsibuild };
struct PackageCase {
  const char* name;
  Maker maker;
  const char* payload;  // the stream the package holds its payload in
  const char* table;    // a table to export
};
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

const char kWxs[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Probe" Language="1033" Version="1.0.0" Manufacturer="Probe"
           UpgradeCode="6F0E4C1B-2B7B-4C53-9D5A-1A2B3C4D5E6F">
    <Package InstallerVersion="200" Compressed="yes" Comments="probe"/>
    <Media Id="1" Cabinet="probe.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Probe">
          <Component Id="Main" Guid="0D4E2F4A-1B2C-4D5E-8F90-A1B2C3D4E5F6">
            <File Id="payload" Name="payload.txt" Source="payload.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Complete" Level="1"><ComponentRef Id="Main"/></Feature>
  </Product>
</Wix>
)";

class InstallerPackage : public ::testing::TestWithParam<PackageCase> {
 protected:
  void SetUp() override {
    std::string missing = MissingPeer(Writer::kCreateOle);
    const char* maker = GetParam().maker == Maker::kWixl ? "wixl" : "msibuild";
    if (missing.empty() && FindOnPath(maker).empty())
      missing = std::string(maker) + " is not on PATH";
    if (missing.empty() && FindOnPath("msiinfo").empty()) missing = "msiinfo is not on PATH";
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(_dir.Path().empty());
    _package = _dir.File("probe.msi");
    ASSERT_TRUE(WriteWholeFile(_dir.File("payload.txt"), "the payload of the package\n"));
    if (GetParam().maker == Maker::kWixl) {
      ASSERT_TRUE(WriteWholeFile(_dir.File("probe.wxs"), kWxs));
      ASSERT_EQ("", Tool("wixl", {"-o", _package, _dir.File("probe.wxs")}, nullptr));
    } else {
      const std::vector<std::string> queries = {
          "CREATE TABLE `Feature` (`Feature` CHAR(38) NOT NULL, `Title` CHAR(64) "
          "PRIMARY KEY `Feature`)",
          "INSERT INTO `Feature` (`Feature`, `Title`) VALUES ('Main', 'Main feature')"};
      for (const std::string& query : queries) {
        ASSERT_EQ("", Tool("msibuild", {_package, "-q", query}, nullptr));
      }
      ASSERT_EQ("", Tool("msibuild", {_package, "-a", GetParam().payload, "payload.txt"}, nullptr));
    }
  }

  // Runs msitools' `program` in the scratch folder; its output into *out.
  std::string Tool(const std::string& program, const std::vector<std::string>& args,
                   std::string* out) {
    const std::string file = _dir.File("tool_output");
    ProgramResult result = RunPeer(FindOnPath(program), args, _dir.Path(), file);
    std::string text;
    ReadWholeFile(file, &text);
    if (out != nullptr) *out = text;
    if (result.status == 0) return std::string();
    return program + " exited " + std::to_string(result.status) + ": " + result.err + text;
  }

  // What msiinfo shows of the package: tables, streams, a table, the summary.
  std::vector<std::string> Views() {
    std::vector<std::string> views(4);
    EXPECT_EQ("", Tool("msiinfo", {"tables", _package}, &views[0]));
    EXPECT_EQ("", Tool("msiinfo", {"streams", _package}, &views[1]));
    EXPECT_EQ("", Tool("msiinfo", {"export", _package, GetParam().table}, &views[2]));
    EXPECT_EQ("", Tool("msiinfo", {"suminfo", _package}, &views[3]));
    return views;
  }

  TempDir _dir;
  std::string _package;
};

TEST_P(InstallerPackage, MsiinfoReadsItAfterAStreamIsRewrittenAndOneAdded) {
  const std::vector<std::string> before = Views();
  ASSERT_NE(std::string::npos, before[1].find(GetParam().payload)) << before[1];
  std::string payload;
  ASSERT_EQ("", Tool("msiinfo", {"extract", _package, GetParam().payload}, &payload));
  Listing found;
  ASSERT_EQ("", ReadWithPeer(_package, _dir.Path(), &found));
  // The payload's stream has an encoded name: found by its bytes.
  const std::string line = "stream " + std::to_string(payload.size()) + " " + Sha256Hex(payload);
  std::string payloadPath;
  for (const auto& [key, text] : found) {
    if (text.compare(0, line.size(), line) == 0) payloadPath = PathOfListing(key);
  }
  ASSERT_FALSE(payloadPath.empty()) << "no stream holds the payload's bytes";

  Author author;
  ASSERT_EQ("", author.Open(_package, found));
  ASSERT_EQ("", author.Replace(payloadPath, 6000));
  ASSERT_EQ("", author.Stream("Added", 300));
  ASSERT_EQ("", author.Close());

  const std::vector<std::string> after = Views();
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(before[2], after[2]);
  EXPECT_EQ(before[3], after[3]);
  EXPECT_NE(std::string::npos, after[1].find("Added\n")) << after[1];
  EXPECT_NE(std::string::npos, after[1].find(GetParam().payload)) << after[1];
  std::string bytes;
  ASSERT_EQ("", Tool("msiinfo", {"extract", _package, GetParam().payload}, &bytes));
  EXPECT_TRUE(bytes == *author.Bytes(payloadPath)) << bytes.size() << " bytes";
  ASSERT_EQ("", Tool("msiinfo", {"extract", _package, "Added"}, &bytes));
  EXPECT_TRUE(bytes == *author.Bytes("Added")) << bytes.size() << " bytes";
  Listing changed;
  ASSERT_EQ("", ReadWithPeer(_package, _dir.Path(), &changed));
  EXPECT_EQ("", ModelDifference(author.Model(), changed));
}

const PackageCase kCases[] = {
    {"MadeByWixl", Maker::kWixl, "probe.cab", "File"},
    {"MadeByMsibuild", Maker::kMsibuild, "Payload", "Feature"},
};
INSTANTIATE_TEST_SUITE_P(Msitools, InstallerPackage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PackageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace kel
