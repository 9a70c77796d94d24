// The severity log's codes across every module's catalogue (src/*/texts.h): each a constant named
// kCode..., eight upper-case letters and digits, and no value defined twice unless each definition
// is marked "// shared code" at the end of its line. One constant used at several call sites is
// the usual way to share a step's code; the mark is for the rare code two modules must both spell.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hostprobe::logging {
namespace {

struct SourceFile {
  std::string path;
  std::string text;
};

struct CodeDefinition {
  std::string where;  // path:line
  std::string name;
  bool shared;
};

// What is wrong with the codes defined in `catalogues`, one line per fault; empty when nothing is.
std::vector<std::string> CatalogueFaults(const std::vector<SourceFile>& catalogues) {
  static const std::regex kDefinition(R"re(inline\s+constexpr\s+[\w:]+\s+(kCode\w*)(\[\])?\s*=\s*"([^"]*)"\s*;(.*))re");
  static const std::regex kCodeForm("[A-Z0-9]{8}");
  std::vector<std::string> faults;
  std::map<std::string, std::vector<CodeDefinition>> by_value;
  for (const SourceFile& file : catalogues) {
    std::istringstream lines(file.text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, kDefinition)) continue;
      const std::string where = file.path + ":" + std::to_string(number);
      const std::string value = m[3];
      if (!std::regex_match(value, kCodeForm)) {
        faults.push_back(where + ": " + m[1].str() + " is not eight upper-case letters and digits: \"" + value + "\"");
      }
      const bool shared = m[4].str().find("// shared code") != std::string::npos;
      by_value[value].push_back({where, m[1], shared});
    }
  }
  for (const auto& [value, definitions] : by_value) {
    if (definitions.size() < 2) continue;
    for (const CodeDefinition& d : definitions) {
      if (!d.shared) faults.push_back(d.where + ": " + d.name + " reuses \"" + value + "\" without \"// shared code\"");
    }
  }
  return faults;
}

// Call sites that hand the log a code by its literal instead of a catalogue constant.
std::vector<std::string> LiteralCodeFaults(const std::vector<SourceFile>& sources) {
  static const std::regex kLiteralCode(R"re(Error\([^;]*,\s*"[A-Z0-9]{8}"\s*\))re");
  std::vector<std::string> faults;
  for (const SourceFile& file : sources) {
    std::istringstream lines(file.text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      if (std::regex_search(line, kLiteralCode))
        faults.push_back(file.path + ":" + std::to_string(number) + ": " + line);
    }
  }
  return faults;
}

std::vector<SourceFile> TreeFiles(bool catalogues) {
  namespace fs = std::filesystem;
  std::vector<SourceFile> out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(HOSTPROBE_SOURCE_DIR) / "src")) {
    const std::string name = entry.path().filename().string();
    const bool is_catalogue = name == "texts.h";
    const bool is_code = !name.ends_with("_test.cpp") && (name.ends_with(".cpp") || name.ends_with(".h"));
    if (!entry.is_regular_file() || (catalogues ? !is_catalogue : !is_code)) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({entry.path().lexically_relative(HOSTPROBE_SOURCE_DIR).string(), text.str()});
  }
  return out;
}

TEST(CodeCatalogueTest, FindsReusedAndMisshapenCodes) {
  const SourceFile a{"a/texts.h",
                     "// Code: one step.\n"
                     "inline constexpr std::string_view kCodeOne = \"AAAA1111\";\n"
                     "inline constexpr std::string_view kCodeShared = \"SHARED00\";  // shared code\n"};
  const SourceFile b{"b/texts.h",
                     "inline constexpr std::string_view kCodeAgain = \"AAAA1111\";\n"
                     "inline constexpr std::string_view kCodeShared = \"SHARED00\";  // shared code\n"
                     "inline constexpr char kCodeShort[] = \"abc\";\n"
                     "inline constexpr std::string_view kNotACode = \"AAAA1111\";\n"};
  EXPECT_THAT(
      CatalogueFaults({a, b}),
      testing::UnorderedElementsAre("a/texts.h:2: kCodeOne reuses \"AAAA1111\" without \"// shared code\"",
                                    "b/texts.h:1: kCodeAgain reuses \"AAAA1111\" without \"// shared code\"",
                                    "b/texts.h:3: kCodeShort is not eight upper-case letters and digits: \"abc\""));
  // Marking only one side of a reuse is not enough.
  const SourceFile c{"c/texts.h", "inline constexpr std::string_view kCodeThird = \"SHARED00\";\n"};
  EXPECT_THAT(CatalogueFaults({a, b, c}),
              testing::Contains("c/texts.h:1: kCodeThird reuses \"SHARED00\" without \"// shared code\""));
  EXPECT_THAT(LiteralCodeFaults({{"x.cpp", "  logging::Error(err, \"9XKJ3D4C\");\n  logging::Error(err, kCode);\n"}}),
              testing::ElementsAre("x.cpp:1:   logging::Error(err, \"9XKJ3D4C\");"));
}

TEST(CodeCatalogueTest, TheTreeDefinesEachCodeOnceAndUsesNoLiteralCode) {
  const std::vector<SourceFile> catalogues = TreeFiles(true);
  EXPECT_THAT(CatalogueFaults(catalogues), testing::IsEmpty());
  EXPECT_THAT(LiteralCodeFaults(TreeFiles(false)), testing::IsEmpty());
  // The scan must see the response-time probe's codes, or it checks nothing.
  std::string all;
  for (const SourceFile& f : catalogues) all += f.text;
  for (const char* code : {"5NPU80BT", "RXIIYPEE", "9XKJ3D4C", "D3MWOQ8F", "7FQ2KX9T"}) {
    EXPECT_NE(all.find(std::string("\"") + code + "\""), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace hostprobe::logging
