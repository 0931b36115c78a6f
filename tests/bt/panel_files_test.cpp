// The pure text pieces of the BT panel file readers; the readers themselves
// run over the sshd peer in tests/engine/remote_test.cpp, beside the engine
// operations that share their planted panel files.
#include "bt/panel_files.h"

#include <gmock/gmock.h>

#include <climits>
#include <string>

namespace pelora::bt {
namespace {

// Skips leading blanks, reads digits and drops what follows them. A sign is not accepted, so "-5"
// and "+7" give 0 like text without digits, and a number too large for 64 bits stops at INT64_MAX.
TEST(PanelFilesText, ParseInt) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  const Case cases[] = {{"12abc", 12}, {"", 0},    {"-5", 0},  {" 42 ", 42},
                        {"+7", 0},     {"007", 7}, {"abc", 0}, {"99999999999999999999999", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << c.in;
}

// Lines of blanks only are dropped and trailing carriage returns are cut, but other blanks stay: "
// b " keeps both. firstLine skips blank lines as well and trims its result.
TEST(PanelFilesText, SplitLinesAndFirstLine) {
  EXPECT_THAT(splitLines("a\r\r\n\n  \n b \r\nc"), ::testing::ElementsAre("a", " b ", "c"));
  EXPECT_TRUE(splitLines(" \r\n\t\n").empty());
  EXPECT_EQ(firstLine("\n  secret \r\nnext\n"), "secret");
  EXPECT_EQ(firstLine("\r\n"), "");
}

// Builds a quoted Python string literal. Quote, backslash, tab, line feed and carriage return are
// escaped, while valid UTF-8 passes through unchanged.
TEST(PanelFilesText, PyStr) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"/www/server/panel/data/default.db", "'/www/server/panel/data/default.db'"},
      {"it's", R"('it\'s')"},
      {R"(a\b)", R"('a\\b')"},
      {"a\tb\nc\rd", R"('a\tb\nc\rd')"},
      {"站点 é", "'站点 é'"},
      {"x\xff\xfey", "'x\xEF\xBF\xBD\xEF\xBF\xBDy'"},  // each invalid byte becomes U+FFFD
      {"\xe4\xb8", "'\xEF\xBF\xBD\xEF\xBF\xBD'"},      // a cut-off sequence too
  };
  for (const auto& c : cases) EXPECT_EQ(pyStr(c.in), c.want) << c.in;
}

// A key counts even with no section heading above it. The first pass or password key that has an
// '=' decides, even if its value is empty; quotes are removed only as a matching pair.
TEST(PanelFilesText, ParseMyCnf) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"client section", "[mysqld]\nport=3306\n[client]\nuser=root\npassword=fromfile\n", "fromfile"},
      {"pass key, blanks", "  pass =  p w  \n", "p w"},
      {"double quotes", "[client]\npassword=\"p@ss word\"\n", "p@ss word"},
      {"single quotes", "password='x'\n", "x"},
      {"mismatched quotes kept", "password=\"x'\n", "\"x'"},
      {"lone quote kept", "password=\"\n", "\""},
      {"first match empty wins", "[client]\npassword=\n[mysqldump]\npassword=later\n", ""},
      {"comments skipped", "# password=a\n; password=b\npassword=c\n", "c"},
      {"other keys and no '='", "user=root\npassword\npasswords=x\n", ""},
      {"value with '='", "password=a=b\r\n", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMyCnf(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace pelora::bt
