/*
 * Runs the logger end to end by writing records into an in-memory stream through WrapOstream, then
 * splitting, matching and parsing what comes out. Level tests check parsing and filtering,
 * sensitive-key tests check that redaction swaps any value for "[omitido]", and format tests pin
 * the exact text and JSON layouts, quoting, escaping and number forms. FixedZone sets the process
 * time zone for the tests whose patterns expect a -03:00 offset, and lines splits the output so
 * each record is checked as one line. The concurrency test shares one logger across threads and
 * checks every record arrives whole exactly once.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"

using namespace std::chrono_literals;

namespace durev::logging {
namespace {

// A fixed zone without tzdata, so the offset in "time" is known.
class FixedZone {
 public:
  // Saves any current TZ first so the destructor can put it back; had_ tells an unset variable
  // apart from one set to empty text. tzset must follow each change, or the C library keeps using
  // the zone it read before.
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
#ifdef _WIN32
    // The C runtime's form: a three-letter name and hours west of UTC.
    _putenv_s("TZ", "BRT3");
    _tzset();
#else
    // The POSIX form: an angle-quoted name and three hours west of UTC, so local times print with
    // a -03:00 offset without any zone database.
    setenv("TZ", "<-03>3", 1);
    tzset();
#endif
  }
  // Restores what the constructor found, unsetting TZ when it was absent, so later tests see the
  // process's own zone again.
  ~FixedZone() {
#ifdef _WIN32
    _putenv_s("TZ", had_ ? old_.c_str() : "");  // empty removes it
    _tzset();
#else
    had_ ? setenv("TZ", old_.c_str(), 1) : unsetenv("TZ");
    tzset();
#endif
  }

 private:
  // The TZ value seen at construction; meaningful only when had_ is true.
  std::string old_;
  bool had_ = false;
};

// Splits on '\n' and drops each terminator, so "a\n\nb\n" gives {"a", "", "b"}, a trailing newline
// adds no empty element, and empty input gives an empty vector.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));  // an unterminated tail is a fault the caller sees
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Matching ignores case but is otherwise exact: a leading space, a trailing newline or a near name
// such as "warning" or "verbose" falls back to Info, as the empty string does.
TEST(Level, ParseLevel) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug},  {"DeBuG", Level::Debug},  {"", Level::Info},
      {"info", Level::Info},   {"verbose", Level::Info}, {" debug", Level::Info},  {"debug\n", Level::Info},
      {"warn", Level::Warn},   {"WARN", Level::Warn},    {"warning", Level::Info}, {"error", Level::Error},
      {"Error", Level::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Info), "INFO");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
}

// For each level string and both formats, logs one record at every level and collects the printed
// level names in order; an unknown name such as "trace" behaves like the empty one and gives Info
// as the minimum.
TEST(Level, NewSelectsMinimum) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"Debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"", {"INFO", "WARN", "ERROR"}},
      {"trace", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"ERROR", {"ERROR"}},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      std::ostringstream os;
      Logger log = New(WrapOstream(os), c.level, json);
      log.Debug("d");
      log.Info("i");
      log.Warn("w");
      log.Error("e");
      std::vector<std::string> got;
      // JSON records carry "level":"X"; text records carry level=X with a space on each side,
      // which keeps the match off other fields.
      std::regex re(json ? R"~("level":"([A-Z]+)")~" : R"~( level=([A-Z]+) )~");
      for (const auto& l : lines(os.str())) {
        std::smatch m;
        // ASSERT rather than EXPECT: a line without a level would leave m empty and make m[1]
        // meaningless.
        ASSERT_TRUE(std::regex_search(l, m, re)) << l;
        got.push_back(m[1]);
      }
      EXPECT_EQ(got, c.want) << c.level << " json=" << json;
    }
  }
}

TEST(Level, DisabledLevelDoesNotTouchTheWriter) {
  // Counts Write calls and always reports the whole input as written, so the count shows whether a
  // disabled record reached the writer at all.
  struct Counting : Writer {
    int calls = 0;
    WriteResult Write(std::string_view d) override { return calls++, WriteResult{d.size(), {}}; }
  };
  auto w = std::make_shared<Counting>();
  Logger log = New(w, "info", true);
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_TRUE(log.Enabled(Level::Info));
  // Even with attributes, a Debug record under an "info" minimum must be dropped before anything
  // is formatted or written.
  log.Debug("x", {{"a", 1}});
  EXPECT_EQ(w->calls, 0);
  log.Info("x");
  EXPECT_EQ(w->calls, 1);

  Logger none;  // discards everything
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("x", {{"a", 1}});
  // A null writer yields a logger with no level enabled, the same as the default-constructed one.
  EXPECT_FALSE(New(nullptr, "debug", true).Enabled(Level::Error));
}

TEST(Sensitive, Keys) {
  // Each key contains a listed part somewhere, in any letter case, including ones reached only
  // through Unicode case mapping.
  for (const char* k : {"Authorization",
                        "db_password",
                        "private_key",
                        "rows_sent",
                        "body_bytes",
                        "PASSWD",
                        "pwd",
                        "client_secret",
                        "access_token",
                        "Cookie",
                        "signature",
                        "pairing_code",
                        "code_value",
                        "row",
                        "params",
                        "headers",
                        "query_text",
                        "nonce",
                        "key_seed",
                        "x-api-TOKEN",
                        "\xE2\x84\xAA"
                        "ey_seed" /* KELVIN SIGN lower-cases to k */,
                        "PR\xC4\xB0VATE"}) {
    EXPECT_TRUE(IsSensitive(k)) << k;
  }
  // Near misses and the record's own field names stay visible: "pw_d", a bare "code" and the empty
  // key are not sensitive.
  for (const char* k : {"status", "method", "url", "query_fp", "elapsed_ms", "agent_id", "err", "code", "", "pw_d",
                        "time", "level", "msg"}) {
    EXPECT_FALSE(IsSensitive(k)) << k;
  }
  // Pins the size of the part list, so adding or removing a part must update this count and the
  // cases above.
  EXPECT_EQ(sensitiveKeyParts.size(), 19u);
  // A 300-character key is scanned to its end: without a match it is not sensitive, and "Secret"
  // appended after it still matches.
  std::string longKey(300, 'x');
  EXPECT_FALSE(IsSensitive(longKey));
  EXPECT_TRUE(IsSensitive(longKey + "Secret"));
}

TEST(Sensitive, ReplaceKeepsKeyAndDropsAnyValue) {
  // One attribute of each kind, so the check shows that redaction does not depend on the value's
  // type.
  std::vector<Attr> in = {{"Authorization", "Bearer abc"}, {"db_password", 42}, {"private_key", true},
                          {"rows_sent", 1500ms},           {"body_bytes", 7u},  {"token", Error::New("t0k")},
                          {"nonce", Time::FromUnix(1)},    {"key_seed", 0.25}};
  for (const Attr& a : in) {
    // Every sensitive attribute comes back with its key unchanged but as a String holding
    // "[omitido]", whatever its kind was.
    Attr r = replace({}, a);
    EXPECT_EQ(r.key(), a.key());
    EXPECT_EQ(r.kind(), Attr::Kind::String) << a.key();
    EXPECT_EQ(r.str(), "[omitido]");
  }
  // A key that is not sensitive keeps its kind and value, here Int 200.
  Attr s = replace({}, Attr("status", 200));
  EXPECT_EQ(s.kind(), Attr::Kind::Int);
  EXPECT_EQ(s.intValue(), 200);
}

TEST(Sensitive, RedactedInBothForms) {
  for (bool json : {true, false}) {
    std::ostringstream os;
    Logger log = New(WrapOstream(os), "info", json);
    // The secrets are spread over a string, an owned string, signed and unsigned integers and an
    // Error, so each value path is covered.
    log.Info("pedido", {{"Authorization", "Bearer s3cr3t-A"},
                        {"db_password", std::string("s3cr3t-B")},
                        {"private_key", 123456789},
                        {"rows_sent", 987654321u},
                        {"body_bytes", Error::New("s3cr3t-C")},
                        {"status", 200}});
    std::string out = os.str();
    // No part of any secret may appear anywhere in the output, not only at its own key.
    for (const char* secret : {"s3cr3t", "123456789", "987654321"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
    }
    // Redacted attributes keep their order and place among the others; status=200 stays as a plain
    // value last.
    if (json) {
      EXPECT_NE(out.find(R"(,"Authorization":"[omitido]","db_password":"[omitido]","private_key":"[omitido]",)"
                         R"("rows_sent":"[omitido]","body_bytes":"[omitido]","status":200})"),
                std::string::npos)
          << out;
    } else {
      EXPECT_NE(out.find(" Authorization=[omitido] db_password=[omitido] private_key=[omitido] rows_sent=[omitido] "
                         "body_bytes=[omitido] status=200\n"),
                std::string::npos)
          << out;
    }
  }
}

TEST(Format, JSONRecord) {
  FixedZone tz;
  std::ostringstream os;
  Logger log = New(WrapOstream(os), "info", true);
  Time before = Time::Now();
  // One attribute per value form, so the pattern below fixes how each kind prints in JSON.
  log.Info("http ok", {{"method", "GET"},
                       {"status", 200},
                       {"elapsed_ms", 1500999us},
                       {"wait", 1500ms},
                       {"ok", true},
                       {"err", Error::New("falhou: \"x\"")},
                       {"none", Error()},
                       {"big", UINT64_MAX},
                       {"neg", int64_t{-5}},
                       {"ratio", 0.5},
                       {"at", Time::FromUnix(0, 500000000)}});
  Time after = Time::Now();
  auto ls = lines(os.str());
  ASSERT_EQ(ls.size(), 1u);
  // Each record ends with exactly one newline, which lines removes.
  ASSERT_EQ(os.str().back(), '\n');
  // In the output, 1500999us under elapsed_ms prints as 1500, whole milliseconds with the fraction
  // cut; 1500ms under wait prints as "1.5s"; Error() prints null; UINT64_MAX keeps all its digits;
  // and Unix time 0.5 s prints in the fixed zone as 1969-12-31T21:00:00.5-03:00 with trailing
  // zeros dropped.
  std::regex re(R"~(^\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?-03:00)","level":"INFO","msg":"http ok",)~"
                R"~("method":"GET","status":200,"elapsed_ms":1500,"wait":"1.5s","ok":true,"err":"falhou: \\"x\\"",)~"
                R"~("none":null,"big":18446744073709551615,"neg":-5,"ratio":0.5,)~"
                R"~("at":"1969-12-31T21:00:00.5-03:00"\}$)~");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ls[0], m, re)) << ls[0];
  // The record's own time is parsed back and must fall between the clock readings taken around the
  // call.
  auto t = ParseRFC3339(m[1].str());
  ASSERT_TRUE(t.ok());
  // The printed time keeps the full precision of the clock.
  EXPECT_LE(before, *t);
  EXPECT_LE(*t, after);
  // The whole line must also be valid JSON, beyond matching the pattern.
  EXPECT_TRUE(ParseJSON(ls[0]).ok());
}

TEST(Format, TextRecord) {
  FixedZone tz;
  std::ostringstream os;
  Logger log = New(WrapOstream(os), "debug", false);
  // Logged at Debug with a "debug" minimum, so the level name DEBUG appears in the record.
  log.Debug("http ok", {{"method", "GET"},
                        {"status", 200},
                        {"elapsed_ms", 2s},
                        {"wait", 90s},
                        {"ok", false},
                        {"err", Error::New("falhou: x")},
                        {"none", Error()},
                        {"ratio", 1e6},
                        {"at", Time::FromUnix(0, 500000000)}});
  auto ls = lines(os.str());
  ASSERT_EQ(ls.size(), 1u);
  // Text form: the record time has exactly three fraction digits, "http ok" is quoted for its
  // space, 2s under elapsed_ms prints as 2000, 90s prints as 1m30s, Error() prints <nil>, 1e6
  // prints as 1e+06, and the Unix-time value prints .500.
  std::regex re(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}-03:00 level=DEBUG msg="http ok" method=GET status=200 )"
                R"(elapsed_ms=2000 wait=1m30s ok=false err="falhou: x" none=<nil> ratio=1e\+06 )"
                R"(at=1969-12-31T21:00:00\.500-03:00$)");
  EXPECT_TRUE(std::regex_match(ls[0], re)) << ls[0];
}

TEST(Format, TextQuoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\nb", "\"a\\nb\""},
      {"a\tb", "\"a\\tb\""},
      {"C:\\dados", "C:\\dados"},
      {"<a&b>", "<a&b>"},
      {"ação", "ação"},
      {"a\xff", "\"a\\xff\""},
      {"a\xC2\xA0"
       "b",
       "\"a\\u00a0b\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    New(WrapOstream(os), "info", false).Info("m", {{"v", c.in}});
    std::string out = os.str();
    auto pos = out.find(" v=");
    ASSERT_NE(pos, std::string::npos) << out;
    // Everything after " v=" must be exactly the expected form followed by the newline, so no
    // stray characters are tolerated.
    EXPECT_EQ(out.substr(pos + 3), c.want + "\n") << c.in;
  }
  std::ostringstream os;
  // Keys follow the same rule: one with a space is printed in quotes.
  New(WrapOstream(os), "info", false).Info("m", {{"a key", 1}});
  EXPECT_NE(os.str().find(" \"a key\"=1\n"), std::string::npos) << os.str();
}

TEST(Format, JSONEscaping) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("<a&b>")"},
      {"ação", "\"ação\""},
      {"a\xff", R"("a\ufffd")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    New(WrapOstream(os), "info", true).Info("m", {{"v", c.in}});
    std::string out = os.str();
    auto pos = out.find(",\"v\":");
    ASSERT_NE(pos, std::string::npos) << out;
    EXPECT_EQ(out.substr(pos + 5), c.want + "}\n") << c.in;
    // The newline is cut off and the rest must parse as JSON, so each escape yields a valid
    // document.
    EXPECT_TRUE(ParseJSON(std::string_view(out).substr(0, out.size() - 1)).ok()) << out;
  }
}

TEST(Format, TextFloats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},         {0.5, "0.5"},    {123456, "123456"}, {1e6, "1e+06"}, {123456789, "1.23456789e+08"},
               {1e-4, "0.0001"}, {1e-5, "1e-05"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    std::ostringstream os;
    New(WrapOstream(os), "info", false).Info("m", {{"v", c.v}});
    EXPECT_NE(os.str().find(std::string(" v=") + c.want + "\n"), std::string::npos) << os.str();
  }
}

TEST(Format, WithAddsRedactedAttributesToEveryRecord) {
  for (bool json : {true, false}) {
    std::ostringstream os;
    Logger base = New(WrapOstream(os), "info", json);
    // With returns a derived logger; its attributes are redacted like any others and come after
    // msg and before the record's own.
    Logger log = base.With({{"agent_id", "ag-1"}, {"api_token", "s3cr3t"}});
    log.Info("a", {{"n", 1}});
    // Still below the "info" minimum, so the derived logger keeps the base's filter: two lines are
    // expected, not three.
    log.Debug("hidden");
    base.Info("b");
    auto ls = lines(os.str());
    ASSERT_EQ(ls.size(), 2u);
    if (json) {
      EXPECT_NE(ls[0].find(R"("msg":"a","agent_id":"ag-1","api_token":"[omitido]","n":1})"), std::string::npos)
          << ls[0];
    } else {
      EXPECT_NE(ls[0].find(" msg=a agent_id=ag-1 api_token=[omitido] n=1"), std::string::npos) << ls[0];
    }
    // The base logger is unchanged by With: its record has no agent_id.
    EXPECT_EQ(ls[1].find("agent_id"), std::string::npos) << ls[1];
  }
}

TEST(Format, OwnedTextOutlivesItsSource) {
  std::vector<Attr> attrs;
  {
    // The source string dies at the end of this block, before the attribute is copied and logged.
    std::string s = "temporario";
    attrs.emplace_back("k", std::string(s));
  }
  // The original vector is cleared before logging, so the output can only come from text the copy
  // holds itself.
  std::vector<Attr> copy = attrs;  // the copy must view its own text
  attrs.clear();
  std::ostringstream os;
  New(WrapOstream(os), "info", false).LogAttrs(Level::Info, "m", copy);
  EXPECT_NE(os.str().find(" k=temporario\n"), std::string::npos) << os.str();
}

TEST(Fingerprint, Known) {
  // Fixed expected values pin the output; the result is always 12 characters, equal for equal
  // input and different when the input changes.
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01");
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc");
  EXPECT_EQ(Fingerprint("SELECT 1"), Fingerprint("SELECT 1"));
  EXPECT_NE(Fingerprint("SELECT 1"), Fingerprint("SELECT 2"));
  EXPECT_EQ(Fingerprint("SELECT 1").size(), 12u);
}

// Many threads through one logger into one plain stream: every record is a
// whole line and none is lost.
TEST(Concurrency, WholeLines) {
  // 200-character padding makes each record long, so a torn or interleaved write would break the
  // anchored pattern.
  constexpr int kThreads = 8, kRecords = 400;
  for (bool json : {true, false}) {
    std::ostringstream os;
    Logger log = New(WrapOstream(os), "info", json);
    std::vector<std::thread> ts;
    const std::string pad(200, 'p');
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kRecords; i++) log.Info("registro", {{"thread", t}, {"seq", i}, {"pad", pad}});
      });
    }
    for (auto& th : ts) th.join();
    std::regex re(
        json ? R"~(^\{"time":"[^"]+","level":"INFO","msg":"registro","thread":(\d+),"seq":(\d+),"pad":"p{200}"\}$)~"
             : R"~(^time=\S+ level=INFO msg=registro thread=(\d+) seq=(\d+) pad=p{200}$)~");
    // A grid of seen flags per thread and sequence catches duplicates; the line count catches
    // losses.
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kRecords));
    auto ls = lines(os.str());
    ASSERT_EQ(ls.size(), size_t{kThreads * kRecords});
    for (const auto& l : ls) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << l;
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_FALSE(seen[t][i]);
      seen[t][i] = true;
    }
  }
}

}  // namespace
}  // namespace durev::logging
