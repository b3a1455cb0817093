/*
 * Checks the command-line parser by feeding it short argument lists and comparing values, leftover
 * arguments, usage text and errors. The tests share one set of flags and one expected usage text,
 * so a changed name, help text or default in the first has to be matched in the second. Parsing
 * alters the set it runs on, so a fresh one is built for each argument list.
 */
#include "config/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::config {
namespace {

FlagSet standardFlags() {
  FlagSet f("relay");
  f.String("project", "default", "项目id");
  f.String("instanceId", "", "服务id");
  f.String("config", "./etc/", "配置文件");
  return f;
}

// Flags are listed by name, not in the order of registration. The empty default of instanceId is
// not printed; the other two appear in quotes.
const char* const kUsage =
    "Usage of relay:\n"
    "      --config string       配置文件 (default \"./etc/\")\n"
    "      --instanceId string   服务id\n"
    "      --project string      项目id (default \"default\")\n";

TEST(FlagSetTest, ParsesSeparateAndInlineValues) {
  FlagSet f = standardFlags();
  // The first '=' ends the name, so instanceId becomes "i=1". After the bare "--" nothing is read
  // as a flag: "--config" joins "extra" in Args and the config flag keeps its default.
  ASSERT_FALSE(f.Parse({"--project", "p1", "--instanceId=i=1", "extra", "--", "--config"}));
  EXPECT_EQ(f.Lookup("project")->value, "p1");
  EXPECT_TRUE(f.Lookup("project")->changed);
  EXPECT_EQ(f.Lookup("instanceId")->value, "i=1");
  EXPECT_EQ(f.Lookup("config")->value, "./etc/");
  EXPECT_FALSE(f.Lookup("config")->changed);
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"extra", "--config"}));
}

TEST(FlagSetTest, UsageListsEveryFlagWithHelpAndDefault) { EXPECT_EQ(standardFlags().Usage(), kUsage); }

TEST(FlagSetTest, HelpUnknownAndMissingValueEndWithStatusTwo) {
  // For a help request the output is the usage and then the message; for the other errors the
  // message comes first.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string output;
    bool help;
  };
  const std::string usage = kUsage;
  const Case cases[] = {
      {{"--help"}, "help requested", usage + "help requested\n", true},
      {{"-h"}, "help requested", usage + "help requested\n", true},
      {{"--project", "p", "--nope", "x"}, "unknown flag: --nope", "unknown flag: --nope\n" + usage, false},
      {{"--nope=x"}, "unknown flag: --nope", "unknown flag: --nope\n" + usage, false},
      {{"-project", "p"},
       "unknown shorthand flag: 'p' in -project",
       "unknown shorthand flag: 'p' in -project\n" + usage,
       false},
      {{"--instanceId"},
       "flag needs an argument: --instanceId",
       "flag needs an argument: --instanceId\n" + usage,
       false},
  };
  for (const auto& c : cases) {
    FlagSet f = standardFlags();
    Error e = f.Parse(c.args);
    ASSERT_TRUE(e) << c.message;
    const auto* fe = errs::As<FlagError>(e);
    ASSERT_NE(fe, nullptr) << c.message;
    EXPECT_EQ(fe->text(), c.message);
    EXPECT_EQ(fe->output(), c.output);
    EXPECT_EQ(fe->helpRequested(), c.help) << c.message;
    EXPECT_EQ(FlagError::ExitStatus, 2);
  }
}

}  // namespace
}  // namespace relay::config
