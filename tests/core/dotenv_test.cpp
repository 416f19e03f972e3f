#include "core/dotenv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "test_support.hpp"

namespace orvex {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotenv, LineSyntax) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"white space around name, = and value", "  A =  x y  \n\tB\t=\tz\t", {{"A", "x y"}, {"B", "z"}}},
      {"empty value", "A=\nB=  \n", {{"A", ""}, {"B", ""}}},
      {"comments and blank lines", "# c\n\n   # indented\nA=1\n\n", {{"A", "1"}}},
      {"inline comment needs white space before #", "A=x # note\nB=x#y\nC=x\t#t\n",
       {{"A", "x"}, {"B", "x#y"}, {"C", "x"}}},
      {"value starting with #", "A=#abc\n", {{"A", "#abc"}}},
      {"export prefix", "export A=1\nexport\tB=2\nexportC=3\n", {{"A", "1"}, {"B", "2"}, {"exportC", "3"}}},
      {"name export itself", "export=1\n", {{"export", "1"}}},
      {"= inside value", "URL=http://h/?a=b&c=d\n", {{"URL", "http://h/?a=b&c=d"}}},
      {"CRLF line ends", "A=1\r\nB='q'\r\n", {{"A", "1"}, {"B", "q"}}},
      {"BOM at the start", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
      {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"no variable expansion", "A=$HOME/x\n", {{"A", "$HOME/x"}}},
      {"invalid lines ignored",
       "JUSTTEXT\n1A=x\nA-B=x\n=x\nA B=x\nGOOD_1=ok\n.X=1\n",
       {{"GOOD_1", "ok"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.want) << c.name;
}

TEST(ParseDotenv, Quotes) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {"single quotes are literal", R"(A='a\nb "c" # d  ')", {{"A", R"(a\nb "c" # d  )"}}},
      {"double quotes with escapes", R"(A="x\ny\t\"q\" \\ \'s\' \z")",
       {{"A", "x\ny\t\"q\" \\ 's' \\z"}}},
      {"quoted empty", "A=''\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"comment after closing quote", "A='v' # c\nB=\"w\"   \n", {{"A", "v"}, {"B", "w"}}},
      {"# inside quotes kept", "A=\"p#ss #word\"\n", {{"A", "p#ss #word"}}},
      {"junk after closing quote ignores the line", "A='v'x\nB=2\n", {{"B", "2"}}},
      {"unterminated quote ignores only its line", "A='open\nB=2\n", {{"B", "2"}}},
      {"multi-line quoted value", "A=\"l1\nl2\"\nB=3\n", {{"A", "l1\nl2"}, {"B", "3"}}},
      {"escaped quote does not close", "A=\"a\\\"b\"\n", {{"A", "a\"b"}}},
      {"Chinese text", "A=\"你好 世界\"\nB=止损\n", {{"A", "你好 世界"}, {"B", "止损"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.want) << c.name;
}

class LoadDotenv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"ORVEX_T_A", "ORVEX_T_B", "ORVEX_T_C", "ORVEX_T_D"};
  void SetUp() override {
    for (const char* v : kVars) env_.set(v, std::nullopt);
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(LoadDotenv, FillsOnlyUnsetVariables) {
  env_.set("ORVEX_T_A", "from-env");
  env_.set("ORVEX_T_B", "");  // set but empty still counts as set
  testing::write_file(dir_ / ".env",
                      "ORVEX_T_A=file-a\nORVEX_T_B=file-b\nORVEX_T_C=first\nORVEX_T_C=last\n"
                      "ORVEX_T_D=\n");
  EXPECT_EQ(load_dotenv(dir_ / ".env"), 2);
  EXPECT_EQ(env::get("ORVEX_T_A"), "from-env");
  EXPECT_EQ(env::get("ORVEX_T_B"), "");
  EXPECT_EQ(env::get("ORVEX_T_C"), "last");
  EXPECT_EQ(env::get("ORVEX_T_D"), "");
  // A second load changes nothing: everything is set now.
  EXPECT_EQ(load_dotenv(dir_ / ".env"), 0);
  EXPECT_EQ(env::get("ORVEX_T_C"), "last");
}

TEST_F(LoadDotenv, MissingFileIsNotAnError) {
  EXPECT_EQ(load_dotenv(dir_ / "absent.env"), 0);
  EXPECT_EQ(load_dotenv(dir_ / "no-such-dir" / ".env"), 0);
}

TEST_F(LoadDotenv, UnreadableFileThrows) {
  std::filesystem::create_directory(dir_ / "dir.env");
  EXPECT_THROW(load_dotenv(dir_ / "dir.env"), DotenvError);
  EXPECT_EQ(env::get("ORVEX_T_A"), std::nullopt);
}

TEST(SetDotenvValue, ReplacesTheAssignmentAndKeepsEveryOtherLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "MODE=live\n"},
      {"no MODE line", "A=1\nB=2\n", "A=1\nB=2\nMODE=live\n"},
      {"last line without line end", "A=1\nB=2", "A=1\nB=2\nMODE=live\n"},
      {"every MODE line", "MODE=dryrun\nA=1\nMODE=paper\n", "MODE=live\nA=1\nMODE=live\n"},
      {"MODE line last, without line end", "A=1\nMODE=dryrun", "A=1\nMODE=live"},
      {"other spellings the loader reads", "export MODE=dryrun\n  MODE = dryrun # c\n",
       "MODE=live\nMODE=live\n"},
      {"look-alikes stay", "# MODE=dryrun\nMODEL=x\nMY_MODE=y\nMODE\n",
       "# MODE=dryrun\nMODEL=x\nMY_MODE=y\nMODE\nMODE=live\n"},
      {"CRLF lines keep their ends", "A=1\r\nMODE=dryrun\r\nB=2\r\n", "A=1\r\nMODE=live\r\nB=2\r\n"},
      {"CRLF file gets a CRLF line", "A=1\r\nB=2", "A=1\r\nB=2\r\nMODE=live\r\n"},
      {"blank and quoted lines untouched", "\n\nQ=\"a b\"\n\n", "\n\nQ=\"a b\"\n\nMODE=live\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_dotenv_value(c.text, "MODE", "live"), c.want) << c.name;
    // What the loader then reads.
    auto parsed = parse_dotenv(set_dotenv_value(c.text, "MODE", "live"));
    std::string last;
    for (const auto& [k, v] : parsed) {
      if (k == "MODE") last = v;
    }
    EXPECT_EQ(last, "live") << c.name;
  }
}

}  // namespace
}  // namespace orvex
