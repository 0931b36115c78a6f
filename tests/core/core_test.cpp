/*
 * Checks the core helpers through their public calls: errors and their kinds, contexts, text and
 * number helpers, JSON, times, encodings and the log. Errors are compared both by text and by
 * identity, since callers branch on identity and users read the text. Most checks are tables of
 * input and expected output, so a new case is one more row. Two tests touch state of the whole
 * process, the time zone and the log sink, and each undoes its change before it ends.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

using namespace pelora::core;
using namespace std::chrono_literals;

namespace {
// Two sentinels are needed: one that a wrapped error must still match, and another that it must
// not match.
const Error kErrTest = Error::Sentinel("记录不存在");
const Error kErrOther = Error::Sentinel("other");
}  // namespace

TEST(Error, IdentitySurvivesWrapping) {
  // Each wrap puts its prefix in front, so the last one applied reads first: "get run: ..."
  // becomes "outer: get run: ...".
  Error e = Wrap("get run", kErrTest).Wrap("outer");
  EXPECT_EQ(e.Text(), "outer: get run: 记录不存在");
  EXPECT_TRUE(e.Is(kErrTest));
  EXPECT_FALSE(e.Is(kErrOther));
  // Same text is not the same error.
  EXPECT_FALSE(Error("记录不存在").Is(kErrTest));
  // Unlike Wrap, Wrapf adds the formatted text after the error's own and puts no separator between
  // them, so the format brings its own brackets.
  Error inner = Wrapf(kErrTest, "{}（已记录 {}）", "a");
  EXPECT_EQ(inner.Text(), "记录不存在（已记录 a）");
  EXPECT_TRUE(inner.Is(kErrTest));
  // The text is built from operation, path and errno wording, while the number itself stays
  // readable through Errno for callers that must branch on it.
  Error sys = PathError("open", "/x", ENOENT);
  EXPECT_EQ(sys.Text(), "open /x: no such file or directory");
  EXPECT_EQ(sys.Errno(), ENOENT);
}

TEST(Error, KindsTravelWithTheErrorsThatCarryThem) {
  const Error missing = Error::Sentinel("记录不存在", ErrNotFound);
  const Error gone = Error::Sentinel("gone", ErrNotFound);
  // A fixed value of a kind is still only itself, and its kind is not it.
  EXPECT_TRUE(missing.Is(ErrNotFound));
  EXPECT_FALSE(missing.Is(gone));
  EXPECT_FALSE(ErrNotFound.Is(missing));
  EXPECT_EQ(missing.Text(), "记录不存在");

  // Through a prefix, a formatted wrap and a later tag.
  Error e = Wrapf(Wrap("get run", missing), "{}（已记录 {}）", "a").Wrap("outer");
  EXPECT_TRUE(e.Is(ErrNotFound));
  EXPECT_TRUE(e.Is(missing));
  EXPECT_FALSE(e.Is(ErrInvalid));
  // The kind is added to an error that is already wrapped. Text and errno must come through
  // unchanged, and the new kind must survive one more wrap.
  Error tagged = WithKind(PathError("open", "/x", ENOENT).Wrap("read"), ErrInvalid);
  EXPECT_EQ(tagged.Text(), "read: open /x: no such file or directory");
  EXPECT_EQ(tagged.Errno(), ENOENT);
  EXPECT_TRUE(tagged.Wrap("again").Is(ErrInvalid));

  EXPECT_TRUE(Invalid("x").Is(ErrInvalid));
  EXPECT_TRUE(NotFound("x").Is(ErrNotFound));
  EXPECT_TRUE(Conflict("x").Is(ErrConflict));
  EXPECT_TRUE(Upstream("x").Is(ErrUpstream));
  EXPECT_EQ(Conflict("没有可以启动的任务").Text(), "没有可以启动的任务");
  // A plain Error has no kind, so a caller that sorts errors by kind gets no match here.
  EXPECT_FALSE(Error("x").Is(ErrInvalid));
}

TEST(IsAbsDir, LinuxPathsOnAnyHost) {
  EXPECT_TRUE(IsAbsDir("/www/site"));
  EXPECT_FALSE(IsAbsDir("www/site"));
  EXPECT_FALSE(IsAbsDir(""));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto root = Context::Background();
  auto child = root.Child();
  auto grandchild = child.Child();
  int fired = 0;
  grandchild.OnCancel([&] { ++fired; });
  // Cancelling the middle of a chain of three shows both directions at once: the context below
  // ends, the one above stays live.
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  EXPECT_EQ(fired, 1);
  // A second cancel is a no-op: callbacks have already had their one run, so the count stays at 1.
  child.Cancel();
  EXPECT_EQ(fired, 1);
  // Registering after the end runs the callback at once.
  grandchild.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
  // A child of a finished context is born finished.
  EXPECT_TRUE(child.Child().Done());
}

TEST(Context, DeadlineEndsWaitersAndRunsCallbacks) {
  auto root = Context::Background();
  auto ctx = root.WithTimeout(50ms);
  // Atomic because the deadline may run the callback on a thread other than the one that reads the
  // flag.
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  auto child = ctx.Child();
  auto start = std::chrono::steady_clock::now();
  // WaitFor returns true when the context ended and false when the limit passed first. The child
  // has no deadline of its own, so it is the parent's 50 ms that ends this wait.
  EXPECT_TRUE(child.WaitFor(5s));
  // 2 s leaves room for a slow machine yet lies well below the 5 s limit, so a wait that merely
  // ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.WaitFor(1ms));
  // A longer deadline under a shorter one keeps the shorter.
  auto tight = root.WithTimeout(10ms).WithTimeout(1h);
  EXPECT_TRUE(tight.WaitFor(5s));
}

TEST(Context, RemovedCallbackNeverRuns) {
  auto ctx = Context::Background();
  bool fired = false;
  {
    // The guard registers the callback and takes it back when its scope closes. The callback holds
    // a reference to a local, so running it after its owner is gone would be a use of dead memory.
    CancelGuard guard(ctx, [&] { fired = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto ctx = Context::Background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

struct QuoteCase {
  // Full strings rather than C strings, because one case has a NUL inside and needs its length of
  // 5 kept.
  std::string in, out;
};
TEST(Strings, QuoteLikeGo) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"备份目录", "\"备份目录\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"a\u2028b", R"("a\u2028b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// The largest unit that fits leads, and the smaller ones follow even when zero, hence "1h0m0s".
// 63200 ms is one minute and 3.2 s, so "1m3.2s". Hours are not folded into days: 26 hours stay
// "26h".
TEST(Strings, DurationLikeGo) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {850ms, "850ms"},
      {2500ms, "2.5s"},
      {63200ms, "1m3.2s"},
      {1h, "1h0m0s"},
      {-2500ms, "-2.5s"},
      {std::chrono::hours(26) + 3min + 4s, "26h3m4s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Strings, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  // These spaces take two or three bytes each in UTF-8, so trimming must decode whole characters
  // instead of testing single bytes.
  EXPECT_EQ(TrimSpace("\u3000\u00a0值\u2003"), "值");
  EXPECT_EQ(TrimSpace(" \u3000 "), "");
  EXPECT_EQ(TrimSpace("中"), "中");  // U+4E2D shares no bytes with a space
}

// LeadingInt skips spaces, takes a sign that touches its digits and stops at the first other
// character. A value out of range gives nothing rather than a clamped number. INT64_MIN needs
// care, as its magnitude does not fit a positive int64.
TEST(Strings, LeadingAndWholeIntegers) {
  const std::pair<std::string, std::optional<std::int64_t>> leading[] = {
      {"42", 42}, {"  -7xyz", -7}, {"+3", 3}, {"abc", std::nullopt}, {"", std::nullopt},
      {"- 1", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [in, want] : leading) EXPECT_EQ(LeadingInt(in), want) << in;
  // ParseInt wants the whole string to be the number, so trailing text and leading spaces are both
  // refused.
  EXPECT_EQ(ParseInt("12"), 12);
  EXPECT_EQ(ParseInt("12a"), std::nullopt);
  EXPECT_EQ(ParseInt(" 12"), std::nullopt);
}

TEST(Strings, RunesCountCodePoints) {
  // The string has 8 bytes, three for each Chinese character, but 4 code points. Truncating to 1
  // therefore keeps three bytes and cuts no character in half.
  EXPECT_EQ(RuneCount("备份ab"), 4u);
  EXPECT_EQ(TruncateRunes("备份ab", 1), "备");
}

struct Rec {
  std::string name;
  int port = 22;
  bool enabled = false;
  std::vector<std::string> tags;
  std::optional<std::int64_t> since;
};
// Lists the accepted keys of Rec: a JSON key not named here is refused as unknown. Field returns
// the reader, which is what lets the calls chain.
void DecodeFields(ObjectReader& r, Rec& rec) {
  r.Field("name", rec.name).Field("port", rec.port).Field("enabled", rec.enabled).Field("tags", rec.tags).Field(
      "since", rec.since);
}

TEST(Json, StrictDecoding) {
  Rec rec;
  ASSERT_TRUE(DecodeJson(R"({"name":"a<b","port":2222,"tags":["x"],"since":null})", rec));
  EXPECT_EQ(rec.name, "a<b");
  EXPECT_EQ(rec.port, 2222);
  EXPECT_EQ(rec.tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(rec.since.has_value());

  // Numbers are not bent to fit: 1.5 is refused rather than cut to 1, and 99999999999 is above the
  // int maximum of 2147483647.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"name":"a","extra":1})", "json: unknown field \"extra\""},
      {R"({"port":"22"})", "json: field \"port\": cannot unmarshal string into int"},
      {R"({"port":1.5})", "json: field \"port\": cannot unmarshal number 1.5 into int"},
      {R"({"port":99999999999})", "json: field \"port\": number 99999999999 overflows int"},
      {R"({"tags":[1]})", "json: field \"tags\": cannot unmarshal number into string"},
      {R"([1])", "json: cannot unmarshal array into object"},
  };
  for (const auto& [text, want] : bad) {
    Rec r;
    auto st = DecodeJson(text, r);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Text(), want);
  }
  Rec r;
  auto st = DecodeJson("{\"name\":", r);
  ASSERT_FALSE(st);
  // Only the prefix is compared, as the rest is the wording of the parser.
  EXPECT_TRUE(HasPrefix(st.error().Text(), "json: "));
  // A huge cut-off string does not make a huge message.
  auto huge = ParseJson("[\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_LT(huge.error().Text().size(), 400u);
  // Numbers past what a double holds are refused, not thrown.
  for (const char* text : {"1e400", R"({"version":5E84141})", "[-1e999]"}) {
    // A double ends near 1.8e308, so each of these exponents is out of range, at the top level and
    // inside an object or array alike.
    auto over = ParseJson(text);
    ASSERT_FALSE(over) << text;
    EXPECT_TRUE(HasPrefix(over.error().Text(), "json: number overflow parsing")) << over.error().Text();
  }
}

// Walking a value recurses once per level, so a document of nothing but
// "[" would exhaust the stack; such documents are refused before parsing.
TEST(Json, RefusesNestingBeyondTheLimit) {
  // Builds balanced brackets: depth 2 with no inner text gives "[[]]".
  auto nested = [](int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)));
  auto deep = ParseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrJsonTooDeep));
  EXPECT_EQ(deep.error().Text(), "json: exceeded max depth");
  // This text is also unfinished JSON. Getting the depth error instead of a syntax error shows
  // that depth is judged first.
  auto million = ParseJson(std::string(1 << 20, '['));
  ASSERT_FALSE(million);
  EXPECT_TRUE(million.error().Is(ErrJsonTooDeep));

  // Scalars have depth 0 and brackets inside strings do not count, even after an escaped quote. In
  // the third case the object, its array, the inner object and the empty array make 4.
  const std::pair<std::string, int> depths[] = {
      {"42", 0},
      {R"("[[[")", 0},
      {R"( {"a":[1,{"b":[]}]})", 4},
      {R"(["[[", "\"[[", {"}}":"]"}])", 2},
      {"[] [[[[", 1},  // only the first value counts
      {nested(5) + nested(50), 5},
  };
  for (const auto& [text, want] : depths) EXPECT_EQ(FirstValueDepth(text), want) << text;
}

TEST(Json, OutputEscapesHtmlCharacters) {
  Json j = {{"k<&>", "<script>&amp;"}, {"zh", "备份"}};
  // Keys are escaped as well as values, and text outside ASCII stays plain UTF-8.
  EXPECT_EQ(DumpJson(j), R"({"k\u003c\u0026\u003e":"\u003cscript\u003e\u0026amp;","zh":"备份"})");
}

TEST(Time, RFC3339WithLocalOffset) {
  // The zone belongs to the whole process, and tzset must follow each change for the C library to
  // take it up.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(1797210330), "2026-12-14T09:05:30+08:00");
  EXPECT_EQ(LogPrefix(1797210330), "2026/12/14 09:05:30 ");
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1797210330) + 500ms);
  // The half second prints as ".5": trailing zeros of the nanoseconds are dropped.
  EXPECT_EQ(FormatRFC3339Nano(tp), "2026-12-14T09:05:30.5+08:00");
  // The UTC forms ignore the local zone.
  EXPECT_EQ(FormatRFC3339UTC(1797210330), "2026-12-14T01:05:30Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(tp), "2026-12-14T01:05:30.5Z");
  EXPECT_EQ(ParseRFC3339("2026-12-14T09:05:30+08:00"), 1797210330);
  EXPECT_EQ(ParseRFC3339("2026-12-14T01:05:30Z"), 1797210330);
  EXPECT_EQ(ParseRFC3339("2026-12-14 bad"), std::nullopt);
  setenv("TZ", "UTC", 1);
  tzset();
  // A zero offset is written "Z", not "+00:00", by the local form too.
  EXPECT_EQ(FormatRFC3339(0), "1970-01-01T00:00:00Z");
  unsetenv("TZ");
  tzset();
}

TEST(Encoding, Base64Forms) {
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64Encode("hello", Base64Kind::kRawStd), "aGVsbG8");
  // The bits of fb ff split into 62, 63 and 60. The URL alphabet writes the first two as "-" and
  // "_", where the standard one has "+" and "/".
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Kind::kRawUrl), "-_8");
  EXPECT_EQ(Base64Decode("aGVsbG8=", Base64Kind::kStd), "hello");
  EXPECT_EQ(Base64Decode("aGVsbG8", Base64Kind::kRawStd), "hello");
  std::string err;
  EXPECT_FALSE(Base64Decode("aGVsbG8", Base64Kind::kStd, &err));
  EXPECT_FALSE(Base64Decode("a$==", Base64Kind::kStd, &err));
  // Positions count from zero: "$" is byte 1 here, and the space in the later case is byte 3.
  EXPECT_EQ(err, "illegal base64 data at input byte 1");
  EXPECT_FALSE(Base64Decode("not base64!", Base64Kind::kStd, &err));
  EXPECT_EQ(err, "illegal base64 data at input byte 3");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
}

TEST(Log, LinesCarryTimePrefix) {
  std::string got;
  // The sink is shared by the process and writes to a local, so it must be cleared before `got`
  // goes out of scope.
  SetLogSink([&](std::string_view line) { got = line; });
  Logf("备份目录 {} 不可用", "/");
  SetLogSink({});
  // The prefix "YYYY/MM/DD hh:mm:ss " is 20 bytes long: ten for the date, eight for the time and
  // two spaces.
  ASSERT_EQ(got.size(), 20 + std::string("备份目录 / 不可用\n").size());
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(got.substr(20), "备份目录 / 不可用\n");
}
