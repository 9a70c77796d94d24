#include "app/usage.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hostprobe::app {
namespace {

TEST(CommandLineTest, OnlyHelpAndVersionAreTaken) {
  const struct {
    std::vector<const char*> args;
    std::optional<Command> command;  // nullopt: refused
    const char* refused = "";        // the argument the refusal names, quoted
  } cases[] = {
      {{}, Command::kServe},
      {{"--help"}, Command::kHelp},
      {{"-h"}, Command::kHelp},
      {{"--version"}, Command::kVersion},
      {{"--version", "--help"}, Command::kVersion},
      {{"--help", "--version"}, Command::kHelp},
      {{"--listen", "127.0.0.1:9000"}, std::nullopt, R"("--listen")"},
      {{"127.0.0.1:9000"}, std::nullopt, R"("127.0.0.1:9000")"},
      // An unknown argument is refused even beside --help: the operator meant something by it.
      {{"--help", "--verbose"}, std::nullopt, R"("--verbose")"},
      {{"-help"}, std::nullopt, R"("-help")"},
      {{"--HELP"}, std::nullopt, R"("--HELP")"},
      {{""}, std::nullopt, R"("")"},
      {{"--version=1"}, std::nullopt, R"("--version=1")"},
      // One line whatever the argument holds.
      {{"a\nb"}, std::nullopt, R"("a\nb")"},
  };
  for (const auto& c : cases) {
    const auto got = ParseCommandLine(c.args);
    const std::string joined = c.args.empty() ? "(none)" : c.args.front();
    if (c.command) {
      ASSERT_TRUE(got.ok()) << joined;
      EXPECT_EQ(*got, *c.command) << joined;
    } else {
      ASSERT_FALSE(got.ok()) << joined;
      EXPECT_EQ(got.error().Text(), std::string("hostprobe: unknown argument ") + c.refused +
                                        " (settings come from the environment; see hostprobe --help)");
    }
  }
}

TEST(CommandLineTest, UsageNamesTheLogDirectorySetting) {
  const std::string usage = UsageText();
  EXPECT_TRUE(usage.starts_with("Usage: hostprobe [--help | --version]\n")) << usage;
  EXPECT_NE(usage.find("HOSTPROBE_LOG_DIR"), std::string::npos);
  EXPECT_NE(usage.find("HOSTPROBE_LOG_MIN_FREE"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
}  // namespace hostprobe::app
