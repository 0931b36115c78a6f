/*
 * Checks command-line parsing through one helper, which binds a text flag and a switch to a plain
 * struct and returns what parsing left there. One table covers accepted spellings and where
 * parsing stops, another the exact messages for refused input. Help requests travel the error path
 * too, so the helper turns them into a marker the tables can compare. The usage text is checked
 * separately, as one whole string.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelora::app {
namespace {

struct Parsed {
  std::string listen;
  bool version = false;
  // Filled only when parsing succeeds.
  std::vector<std::string> rest;
  std::string error;  // "" when parsing succeeded
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("prog");
  // The flag set writes through these pointers, so `p` holds the values once Parse returns.
  flags.String("listen", &p.listen, "where to listen");
  flags.Bool("version", &p.version, "print the version");
  auto st = flags.Parse(args);
  // Help is reported as an error of its own kind. The marker keeps it apart from the message texts
  // in the tables.
  if (!st) {
    p.error = st.error().Is(ErrHelp) ? "<help>" : st.error().Text();
  } else {
    p.rest = flags.Args();
  }
  return p;
}

TEST(FlagSet, ParsesLikeGoPrograms) {
  // Parsing stops at the first argument that is not a flag. A lone "-" counts as such and stays in
  // the rest, while "--" ends the flags and is dropped. Only the first "=" splits name from value,
  // so "-listen=a=b" gives "a=b". A repeated flag keeps its last value.
  const struct {
    std::vector<std::string> args;
    std::string listen;
    bool version;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", false, {}},
      {{"-listen", "a:1"}, "a:1", false, {}},
      {{"-listen=a:1"}, "a:1", false, {}},
      {{"--listen", "a:1"}, "a:1", false, {}},
      {{"--listen=a:1"}, "a:1", false, {}},
      {{"-listen=a=b"}, "a=b", false, {}},
      {{"-listen="}, "", false, {}},
      {{"-listen", "-version"}, "-version", false, {}},  // a text flag takes the next argument whatever it is
      {{"-listen", "a", "-listen", "b"}, "b", false, {}},
      {{"-version"}, "", true, {}},
      {{"--version"}, "", true, {}},
      {{"-version=true"}, "", true, {}},
      {{"-version=T"}, "", true, {}},
      {{"-version=1", "-version=false"}, "", false, {}},
      {{"-version", "false"}, "", true, {"false"}},  // a switch never takes the next argument
      {{"serve", "-version"}, "", false, {"serve", "-version"}},
      {{"-", "-version"}, "", false, {"-", "-version"}},
      {{"--", "-version"}, "", false, {"-version"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(p.error, "") << what;
    EXPECT_EQ(p.listen, c.listen) << what;
    EXPECT_EQ(p.version, c.version) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
  }
}

TEST(FlagSet, RefusesUnknownAndMalformedFlags) {
  // Messages about a flag name it with one dash and without its value, so "--nope=1" is reported
  // as "-nope". Syntax errors quote the argument as typed. Neither -h nor -help is defined by the
  // helper, yet both ask for help, also after valid flags.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-version", "-listen"}, "flag needs an argument: -listen"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "<help>"},
      {{"-help"}, "<help>"},
      {{"--help"}, "<help>"},
      {{"-listen", "a", "-h"}, "<help>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).error, c.error) << c.args.front();
}

TEST(FlagSet, UsageListsFlagsSortedWithHelpAndDefaults) {
  std::string dir = "/srv";
  std::string listen;
  bool verbose = false;
  bool x = false;
  FlagSet flags("prog");
  flags.String("listen", &listen, "监听地址");
  flags.Bool("verbose", &verbose, "more\nlines");
  flags.String("dir", &dir, "folder");
  flags.Bool("x", &x, "short");
  // The flags were defined in another order and come out sorted by name. A one-letter switch has
  // its help on the same line; longer names put it on the next, and a line break inside the help
  // repeats the indent. A default is shown only for `dir`, because the empty string and false are
  // left out.
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -dir string\n"
            "    \tfolder (default \"/srv\")\n"
            "  -listen string\n"
            "    \t监听地址\n"
            "  -verbose\n"
            "    \tmore\n"
            "    \tlines\n"
            "  -x\tshort\n");
}

}  // namespace
}  // namespace pelora::app
