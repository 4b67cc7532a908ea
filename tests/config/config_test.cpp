#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "support/sys_error.h"
#include "support/temp_dir.h"

namespace durev::config {
namespace {

// Gives each test's temporary folder a fixed name prefix.
class TempDir : public support::TempDir {
 public:
  TempDir() : support::TempDir("config-test") {}
};

// Returns names sorted and without "." and "..", so comparisons don't depend on readdir order; a
// folder that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, std::string_view data) {
  // trunc makes sure a longer old file leaves no tail after the new data.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Modes are POSIX's; on Windows access is the file's DACL, which secfile's
// tests check.
void expectMode(const std::string& path, unsigned want) {
  // Zero-initialised, so a failed stat compares a zero mode instead of garbage.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
#ifndef _WIN32
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 07777, want) << path;
#else
  (void)want;
#endif
}

// Empty text, blank lines, comments only, a bare document marker, or keys with null values all
// read as the default Config.
TEST(ConfigParse, NoDocumentIsTheEmptyConfig) {
  for (std::string_view in :
       {"", "   \n\n", "# só um comentário\n# e outro\n", "---\n", "--- # nada\n...\n", "gateway:\nallow:\n"}) {
    auto c = Parse(in, false);
    ASSERT_TRUE(c.ok()) << in << ": " << c.error().text();
    EXPECT_EQ(*c, Config{}) << in;
    EXPECT_TRUE(c->Allow.Empty());
  }
}

TEST(ConfigParse, StrictReadingNamesTheLine) {
  // Each want is the full message: the prefix, the parser's text and the line of the problem. The
  // cases cover unknown fields, duplicate keys, type mismatches and syntax errors. Long scalars
  // are cut in the message, as in `uma reg...`, which keeps the first seven characters.
  struct Case {
    std::string in;
    std::string want;  // full error text
  } cases[] = {
      {"log-level: info\n", "config inválida: yaml: line 1: field log-level not found in type config.Config"},
      {"gateway: https://gw.example\n\nLog_level: info\n",
       "config inválida: yaml: line 3: field Log_level not found in type config.Config"},
      {"updates:\n  enabled: true\n", "config inválida: yaml: line 2: field enabled not found in type config.Updates"},
      {"allow:\n  https: []\n", "config inválida: yaml: line 2: field https not found in type allowlist.List"},
      {"allow:\n  http:\n    - host: erp.local\n      port: 80\n",
       "config inválida: yaml: line 4: field port not found in type allowlist.HTTPRule"},
      {"allow:\n  sql:\n    - engine: oracle\n      host: db.local\n      databases: [ORCL]\n      ports: [1521]\n",
       "config inválida: yaml: line 6: field ports not found in type allowlist.DBRule"},
      {"gateway: https://a.example\nproxy: http://p:3128\ngateway: https://b.example\n",
       "config inválida: yaml: line 3: mapping key \"gateway\" already defined at line 1"},
      {"allow:\n  http:\n    - host: a.local\n      methods: [GET]\n      host: b.local\n",
       "config inválida: yaml: line 5: mapping key \"host\" already defined at line 3"},
      {"allow:\n  http: []\n  http: []\n",
       "config inválida: yaml: line 3: mapping key \"http\" already defined at line 2"},
      {"allow:\n  http:\n    - host: a.local\n      ports: 80\n",
       "config inválida: yaml: line 4: cannot unmarshal !!int `80` into []int"},
      {"allow:\n  http:\n    - host: a.local\n      ports: [http]\n",
       "config inválida: yaml: line 4: cannot unmarshal !!str `http` into int"},
      {"allow:\n  http:\n    - host: a.local\n      ports: [\"8080\"]\n",
       "config inválida: yaml: line 4: cannot unmarshal !!str `8080` into int"},
      {"allow:\n  sql:\n    - engine: firebird\n      host: fb\n      port: 30.5\n      databases: [x]\n",
       "config inválida: yaml: line 5: cannot unmarshal !!float `30.5` into int"},
      {"log_level:\n  - info\n", "config inválida: yaml: line 2: cannot unmarshal !!seq into string"},
      {"updates:\n  disabled: maybe\n", "config inválida: yaml: line 2: cannot unmarshal !!str `maybe` into bool"},
      {"updates: true\n", "config inválida: yaml: line 1: cannot unmarshal !!bool `true` into config.Updates"},
      {"allow:\n  - host: a\n", "config inválida: yaml: line 2: cannot unmarshal !!seq into allowlist.List"},
      {"allow:\n  http:\n    host: a\n",
       "config inválida: yaml: line 3: cannot unmarshal !!map into []allowlist.HTTPRule"},
      {"só texto\n", "config inválida: yaml: line 1: cannot unmarshal !!str `só texto` into config.Config"},
      {"proxy: um texto bem comprido\nallow:\n  http:\n    - uma regra comprida demais\n",
       "config inválida: yaml: line 4: cannot unmarshal !!str `uma reg...` into allowlist.HTTPRule"},
      {"gateway: \"https://gw.example\nproxy: x\n", "config inválida: yaml: line 1: found unexpected end of stream"},
      {"log_level: info\ngateway: 'https://gw.example\n",
       "config inválida: yaml: line 2: found unexpected end of stream"},
      {"allow:\n\thttp: []\n", "config inválida: yaml: line 2: found character that cannot start any token"},
      {"allow:\n  http:\n    - host: a\n   ports: [1]\n", "config inválida: yaml: line 4: did not find expected key"},
      {"gateway: *nada\n", "config inválida: yaml: line 1: unknown anchor 'nada' referenced"},
      {"allow: {http: [}\n", "config inválida: yaml: line 1: did not find expected node content"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, false);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

// Anything after the first document is ignored, even unknown keys or text that would not parse.
TEST(ConfigParse, OnlyTheFirstDocumentCounts) {
  for (std::string_view in :
       {"log_level: debug\n---\nlog-level: nonsense\n", "--- \nlog_level: debug\n...\n---\ngateway: \"unterminated\n",
        "log_level: debug\n---\n- [\n"}) {
    auto c = Parse(in, false);
    ASSERT_TRUE(c.ok()) << in << ": " << c.error().text();
    EXPECT_EQ(c->LogLevel, "debug");
  }
}

// Scalars are read the way YAML resolves them: yes and On are true, 0x1F90 is 8080, 8_443 is 8443,
// 9000.0 is taken as 9000, ~ leaves the port at 0, !!str keeps 123 as text, and !!binary is
// decoded. Values are then normalised: the host is trimmed, lower-cased and loses its trailing dot
// and brackets, methods are trimmed and upper-cased, and the engine is lower-cased.
TEST(ConfigParse, ScalarKindsReadLikeYAML) {
  auto c = Parse(
      "updates:\n"
      "  disabled: yes\n"
      "  manifest_url: !!str 123\n"
      "allow:\n"
      "  http:\n"
      "    - host: \"  ERP.Local. \"\n"
      "      ports: [0x1F90, 443, 8_443, 9000.0]\n"
      "      methods: [get, ' post ']\n"
      "      insecure_skip_verify: On\n"
      "  sql:\n"
      "    - engine: SQLServer\n"
      "      host: '[::1]'\n"
      "      port: ~\n"
      "      databases:\n"
      "        - ERP\n"
      "        - 'C:\\ERP\\DADOS.FDB'\n"
      "        - !!binary w6c=\n"
      "      trust_server_certificate: true\n",
      false);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE(c->Updates.Disabled);
  EXPECT_EQ(c->Updates.ManifestURL, "123");
  ASSERT_EQ(c->Allow.HTTP.size(), 1u);
  const auto& h = c->Allow.HTTP[0];
  EXPECT_EQ(h.Host, "erp.local");
  EXPECT_EQ(h.Ports, (std::vector<int64_t>{8080, 443, 8443, 9000}));
  EXPECT_EQ(h.Methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_TRUE(h.InsecureSkipVerify);
  ASSERT_EQ(c->Allow.SQL.size(), 1u);
  const auto& d = c->Allow.SQL[0];
  EXPECT_EQ(d.Engine, "sqlserver");
  EXPECT_EQ(d.Host, "::1");
  EXPECT_EQ(d.Port, 0);
  EXPECT_EQ(d.Databases, (std::vector<std::string>{"ERP", "C:\\ERP\\DADOS.FDB", "ç"}));
  EXPECT_TRUE(d.TrustServerCertificate);
}

TEST(ConfigParse, AliasesAreBounded) {
  // One anchor holds 1000 methods and is referenced 2000 times, which would expand to about
  // 2,000,000 entries. The parser must refuse this as excessive aliasing instead of building it.
  std::string in = "allow:\n  http:\n    - &r {host: a.local, methods: [";
  for (int i = 0; i < 1000; i++) in += i ? ", GET" : "GET";
  in += "]}\n";
  for (int i = 0; i < 2000; i++) in += "    - *r\n";
  auto c = Parse(in, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "config inválida: yaml: document contains excessive aliasing");

  // A few aliases are fine.
  auto ok = Parse("allow:\n  http:\n    - &r {host: a.local, ports: &p [8080]}\n    - *r\n", false);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Allow.HTTP.size(), 2u);
  // An alias yields a rule equal to the anchored one.
  EXPECT_EQ(ok->Allow.HTTP[0], ok->Allow.HTTP[1]);
}

TEST(ConfigParse, DeepNestingIsRefusedQuickly) {
  // 100000 opening brackets exceed the depth limit of 1000 and must fail fast. 999 levels stay
  // within the limit and fail only because a sequence cannot go into the gateway string.
  std::string in = "gateway: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto c = Parse(in, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "config inválida: yaml: line 1: exceeded max depth of 1000");
  in = "gateway: " + std::string(999, '[') + std::string(999, ']') + "\n";
  c = Parse(in, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "config inválida: yaml: line 1: cannot unmarshal !!seq into string");
}

// Random texts, ASCII punctuation and multi-byte characters included: what
// Render writes, Parse reads back unchanged.
TEST(ConfigSave, RandomTextsRoundTrip) {
  // A fixed seed keeps the 3000 texts the same on every run.
  std::mt19937 rng(20261214);
  const std::vector<std::string> pieces = {"a",    "Z",    "0",    "9",    " ",    "  ", "\t",       "\n",
                                           "\r",   ":",    ": ",   "#",    " #",   "-",  "- ",       "?",
                                           "*",    "&",    "!",    "|",    ">",    "'",  "\"",       "%",
                                           "@",    "`",    ",",    "[",    "]",    "{",  "}",        "\\",
                                           ".",    "~",    "ç",    "ã",    "€",    "😀",  "\xc2\x85", "\xe2\x80\xa8",
                                           "\x7f", "\x01", "\xff", "true", "null", "0x", "1e",       "<<"};
  for (int i = 0; i < 3000; i++) {
    std::string t;
    // Each text has 0 to 7 pieces, so the empty text is among the inputs.
    int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; k++) t += pieces[rng() % pieces.size()];
    Config c;
    c.Proxy = t;
    c.Updates.ManifestURL = t + "x";
    allowlist::HTTPRule h;
    h.Host = "erp.local";
    h.CAFile = t;
    c.Allow.HTTP = {h};
    auto text = Render(c);
    ASSERT_TRUE(text.ok());
    auto back = Parse(*text, false);
    ASSERT_TRUE(back.ok()) << Quote(t) << ": " << back.error().text() << "\n" << *text;
    // The comparison covers the whole Config, so the unchanged Host and the other defaults must
    // come back too.
    EXPECT_EQ(*back, c) << Quote(t) << "\n" << *text;
  }
}

// Damaged files are errors or configurations, never a crash or a hang.
TEST(ConfigParse, MutatedInputNeverCrashes) {
  // The base uses an anchor with an alias, flow mappings, a quoted wildcard and Windows path text,
  // so edits hit many parser paths; it must parse cleanly first.
  const std::string base =
      "gateway: https://gw.example\nupdates: {disabled: yes}\nallow:\n  http:\n"
      "    - &r {host: '*.erp.local', ports: [8080], methods: [GET]}\n    - *r\n  sql:\n"
      "    - engine: firebird\n      host: fb\n      databases: ['C:\\x.fdb', \"*\"]\n";
  ASSERT_TRUE(Parse(base, false).ok());
  std::mt19937 rng(7);
  const std::string alphabet = " \t\n:-[]{}'\"&*!|>#,?%@`~\\abc019\xc3\xa7\xff";
  int accepted = 0;
  for (int i = 0; i < 5000; i++) {
    std::string in = base;
    // Each input gets 1 to 4 edits: insert, delete or replace one character. pos may equal the
    // length, so insertion at the end is possible, while delete and replace skip that position.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; k++) {
      size_t pos = rng() % (in.size() + 1);
      switch (rng() % 3) {
        case 0: in.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (pos < in.size()) in.erase(pos, 1);
          break;
        default:
          if (pos < in.size()) in[pos] = alphabet[rng() % alphabet.size()];
      }
    }
    auto c = Parse(in, false);
    if (c.ok()) {
      accepted++;
    } else {
      // Every rejection must still carry the config prefix, whatever the damage.
      EXPECT_EQ(c.error().text().rfind("config inválida: ", 0), 0u) << c.error().text();
    }
  }
  // Some damage is harmless, most is not: both paths ran.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 5000);
}

TEST(ConfigValidate, SettingsAndRules) {
  struct Case {
    std::string in;
    bool dev;
    std::string want;  // empty: valid
  } cases[] = {
      {"gateway: https://gw.example\n", false, ""},
      {"gateway: http://gw.example\n", false, "config inválida: gateway precisa começar com https://"},
      {"gateway: http://localhost:8080\n", true, ""},
      {"gateway: HTTPS://gw.example\n", false, "config inválida: gateway precisa começar com https://"},
      {"gateway: HTTPS://gw.example\n", true, "config inválida: gateway precisa começar com https://"},
      {"gateway: ftp://gw.example\n", true, "config inválida: gateway precisa começar com https://"},
      {"log_level: warn\n", false, ""},
      {"log_level: INFO\n", false, "config inválida: log_level inválido \"INFO\""},
      {"log_level: verbose\n", false, "config inválida: log_level inválido \"verbose\""},
      {"allow:\n  http:\n    - host: '*.local'\n", false,
       "config inválida: allow.http[0]: curinga amplo demais \"*.local\""},
      {"allow:\n  http:\n    - host: ok.local\n    - host: a..b\n  sql:\n    - engine: db2\n      host: x\n", false,
       "config inválida: allow.http[1]: host inválido \"a..b\""},
      {"allow:\n  sql:\n    - engine: oracle\n      host: x\n      databases: []\n", false,
       "config inválida: allow.sql[0]: liste ao menos um banco (ou \"*\" para todos)"},
      // The gateway is checked before the log level, and both before the rules.
      {"gateway: http://x\nlog_level: X\nallow:\n  http:\n    - host: '*'\n", false,
       "config inválida: gateway precisa começar com https://"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, c.dev);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
}

// A missing file is the empty config, but a path that is a folder is a read error. An empty file
// reads as the empty config, and an unknown key fails like Parse.
TEST(ConfigLoad, MissingUnreadableAndValid) {
  TempDir dir;
  auto c = Load(dir.path() + "/config.yaml");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(*c, Config{});

  c = Load(dir.path());
  ASSERT_FALSE(c.ok());
  // expectSysError checks the fixed prefix and the system's wording of the error separately.
  support::expectSysError(c.error().text(),
                          "não leu a config: " + std::string(support::kReadOfFolderOp) + " " + dir.path() + ": ",
                          "is a directory");

  spit(dir.path() + "/config.yaml", "");
  c = Load(dir.path() + "/config.yaml");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, Config{});

  spit(dir.path() + "/config.yaml", "log-level: debug\n");
  c = Load(dir.path() + "/config.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text().rfind("config inválida: yaml: line 1: ", 0), 0u) << c.error().text();
}

TEST(ConfigSave, EmptyConfigIsHeaderAndEmptyAllow) {
  TempDir dir;
  const std::string path = dir.path() + "/sub/dir/config.yaml";
  // Save returns an Error that is false on success. It creates the missing parent folders.
  ASSERT_FALSE(Save(path, Config{}, false)) << "save";
  EXPECT_EQ(slurp(path),
            "# Configuração do agente local do Zirod Connect.\n"
            "# A lista \"allow\" diz o que o agente pode alcançar na sua rede. Tudo que não\n"
            "# estiver aqui é recusado, mesmo que o pedido venha do Zirod.\n"
            "# Edite com \"durev-iziru allow add/remove\" ou à mão; o agente relê sozinho.\n"
            "allow: {}\n");
  // The file is written 0644 and the created folders 0755.
  expectMode(path, 0644);
  expectMode(dir.path() + "/sub", 0755);
  expectMode(dir.path() + "/sub/dir", 0755);
  // Only config.yaml remains, so no temporary file is left after the rename.
  EXPECT_EQ(entries(dir.path() + "/sub/dir"), std::vector<std::string>{"config.yaml"});
}

// The values are deliberately mixed-case (ERP.local, HTTPS, get, DISABLE) so the rendering test
// shows normalisation.
Config fullConfig() {
  Config c;
  c.Gateway = "https://gw.zirod.example";
  c.Proxy = "http://proxy.local:3128";
  c.LogLevel = "debug";
  c.Updates.Disabled = true;
  c.Updates.ManifestURL = "https://dl.zirod.example/manifest.json";
  allowlist::HTTPRule h1;
  h1.Host = "*.ERP.local";
  h1.Ports = {8080, 8443};
  h1.Schemes = {"HTTPS"};
  h1.PathPrefix = "/rest";
  h1.Methods = {"get", "POST"};
  h1.CAFile = "/etc/ssl/interna.pem";
  allowlist::HTTPRule h2;
  h2.Host = "10.0.0.7/24";
  h2.InsecureSkipVerify = true;
  c.Allow.HTTP = {h1, h2};
  allowlist::DBRule d1;
  d1.Engine = "sqlserver";
  d1.Host = "sql.local";
  d1.Port = 1433;
  d1.Databases = {"ERP", "Relatórios"};
  d1.Encrypt = "DISABLE";
  d1.TrustServerCertificate = true;
  allowlist::DBRule d2;
  d2.Engine = "firebird";
  d2.Host = "fb.local";
  d2.Databases = {"C:\\ERP\\DADOS.FDB", "*"};
  d2.LegacyAuth = true;
  c.Allow.SQL = {d1, d2};
  return c;
}

TEST(ConfigSave, BlockRenderingInRecordOrder) {
  TempDir dir;
  const std::string path = dir.path() + "/config.yaml";
  ASSERT_FALSE(Save(path, fullConfig(), false));
  // Keys follow the field order; empty, zero and false fields are left out. Hosts, schemes and
  // encrypt are lower-cased and methods upper-cased; '*' is quoted so it is not read as an alias.
  EXPECT_EQ(slurp(path), std::string(kHeader) +
                             "gateway: https://gw.zirod.example\n"
                             "proxy: http://proxy.local:3128\n"
                             "log_level: debug\n"
                             "updates:\n"
                             "  disabled: true\n"
                             "  manifest_url: https://dl.zirod.example/manifest.json\n"
                             "allow:\n"
                             "  http:\n"
                             "    - host: '*.erp.local'\n"
                             "      ports:\n"
                             "        - 8080\n"
                             "        - 8443\n"
                             "      schemes:\n"
                             "        - https\n"
                             "      path_prefix: /rest\n"
                             "      methods:\n"
                             "        - GET\n"
                             "        - POST\n"
                             "      ca_file: /etc/ssl/interna.pem\n"
                             "    - host: 10.0.0.7/24\n"
                             "      insecure_skip_verify: true\n"
                             "  sql:\n"
                             "    - engine: sqlserver\n"
                             "      host: sql.local\n"
                             "      port: 1433\n"
                             "      databases:\n"
                             "        - ERP\n"
                             "        - Relatórios\n"
                             "      encrypt: disable\n"
                             "      trust_server_certificate: true\n"
                             "    - engine: firebird\n"
                             "      host: fb.local\n"
                             "      databases:\n"
                             "        - C:\\ERP\\DADOS.FDB\n"
                             "        - '*'\n"
                             "      legacy_auth: true\n");
  auto back = Load(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  Config want = fullConfig();
  // Validate runs on want before the comparison because the loaded copy holds the normalised
  // values written above.
  ASSERT_FALSE(want.Validate(false));
  EXPECT_EQ(*back, want);
}

TEST(ConfigSave, AwkwardTextsComeBackEqual) {
  TempDir dir;
  const std::string path = dir.path() + "/config.yaml";
  // These texts are whitespace, YAML indicators, words and numbers that would otherwise read as
  // bool, null or numeric, control and invalid bytes, and a NUL. Each must survive Save and Load
  // unchanged.
  const std::string texts[] = {
      "",
      " lead",
      "trail ",
      "a: b",
      "a #b",
      "#x",
      "-",
      "- x",
      "-x",
      "ção & <tag>",
      "tab\there",
      "line\nbreak",
      "two\n\nbreaks\n",
      "quote\"s",
      "it's",
      "back\\slash",
      "\xff\xfe bytes",
      "~",
      "null",
      "NULL",
      "true",
      "yes",
      "Off",
      "y",
      "123",
      "-1",
      "0x10",
      "0o17",
      "017",
      "1e3",
      "1.5",
      ".5",
      ".inf",
      "-.Inf",
      ".nan",
      "1:20",
      "2001-12-14",
      "<<",
      "@at",
      "%p",
      "`tick",
      "!bang",
      "&amp",
      "*star",
      "[x]",
      "{x}",
      ",x",
      "?x",
      "? x",
      ":x",
      ": x",
      "x:",
      "---",
      "...",
      "--- x",
      "\u2028sep",
      "del\x7f",
      "nel\xc2\x85",
      "nbsp\xc2\xa0",
      "bom\xef\xbb\xbf",
      std::string("nul\0x", 5),
      "\x1b[1m",
      "emoji 😀",
      "a'b\"c\\d",
      "=",
      "0",
      "+",
      "1_000",
  };
  for (const auto& t : texts) {
    Config c;
    c.Proxy = t;
    c.Updates.ManifestURL = c.Proxy;
    allowlist::DBRule d;
    d.Engine = "oracle";
    d.Host = "db.local";
    // Prefixing "db " also tests the text inside a list item, where it does not start the value.
    d.Databases = {"db " + c.Proxy};
    c.Allow.SQL = {d};
    ASSERT_FALSE(Save(path, c, false)) << t;
    auto back = Load(path);
    ASSERT_TRUE(back.ok()) << Quote(t) << ": " << back.error().text() << "\n" << slurp(path);
    EXPECT_EQ(back->Proxy, c.Proxy) << Quote(t) << "\n" << slurp(path);
    EXPECT_EQ(back->Updates.ManifestURL, c.Proxy) << Quote(t);
    ASSERT_EQ(back->Allow.SQL.size(), 1u);
    EXPECT_EQ(back->Allow.SQL[0].Databases, d.Databases) << Quote(t);
  }
}

TEST(ConfigSave, HowTextsAreWritten) {
  struct Case {
    // Plain style is used when safe. A leading indicator such as * forces single quotes, with an
    // inner quote doubled ('*it''s'). Text that would read as a number, bool or null, or that
    // holds a tab, gets double quotes. 'a: b' is single-quoted because ": " inside would start a
    // mapping.
    std::string value, line;
  } cases[] = {
      {"http://p:3128", "proxy: http://p:3128\n"},
      {"*.erp.local", "proxy: '*.erp.local'\n"},
      {"it's *", "proxy: it's *\n"},
      {"*it's", "proxy: '*it''s'\n"},
      {"8080", "proxy: \"8080\"\n"},
      {"yes", "proxy: \"yes\"\n"},
      {"null", "proxy: \"null\"\n"},
      {"a: b", "proxy: 'a: b'\n"},
      {"tab\there", "proxy: \"tab\\there\"\n"},
      {"ação", "proxy: ação\n"},
      {"::1", "proxy: ::1\n"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Proxy = c.value;
    auto text = Render(cfg);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::string(kHeader) + c.line + "allow: {}\n") << c.value;
  }
}

TEST(ConfigSave, InvalidConfigIsRefusedAndFileUntouched) {
  TempDir dir;
  const std::string path = dir.path() + "/config.yaml";
  // The existing file holds an administrator comment, to show that a refused save does not rewrite
  // it.
  spit(path, "# do administrador\nlog_level: info\n");
  Config c;
  allowlist::HTTPRule bad;
  bad.Host = "erp.local";
  bad.Ports = {0};
  c.Allow.HTTP = {bad};
  Error e = Save(path, c, false);
  ASSERT_TRUE(e);
  // Save's validation errors carry no "config inválida:" prefix, unlike Parse's.
  EXPECT_EQ(e.text(), "allow.http[0]: porta inválida 0");
  EXPECT_EQ(slurp(path), "# do administrador\nlog_level: info\n");

  c = Config{};
  c.Gateway = "http://gw.local";
  EXPECT_EQ(Save(path, c, false).text(), "gateway precisa começar com https://");
  // With the dev flag true, the same http gateway is accepted and saved.
  EXPECT_FALSE(Save(path, c, true));
  // Only config.yaml is present, so neither refusal nor success leaves a temporary file.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(ConfigSave, FailedWriteLeavesNothingBehind) {
  TempDir dir;
  // The target is a folder: the rename onto it fails after the temporary
  // file was written.
  const std::string target = dir.path() + "/config.yaml";
  ASSERT_TRUE(std::filesystem::create_directory(target));
  spit(target + "/keep", "x");
  Error e = Save(target, Config{}, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("não trocou " + target + ": rename ", 0), 0u) << e.text();
  // The temporary file written before the failed rename has been removed.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(entries(target), std::vector<std::string>{"keep"});

  // A parent that is a file: the folder cannot be made.
  spit(dir.path() + "/file", "old");
  e = Save(dir.path() + "/file/config.yaml", Config{}, false);
  ASSERT_TRUE(e);
  // nativePath adapts the expected path to the platform's separators.
  support::expectSysError(e.text(), "não criou a pasta da config: mkdir " + support::nativePath(dir.path() + "/file: "),
                          "not a directory");
  // The file that blocked the folder is left unchanged.
  EXPECT_EQ(slurp(dir.path() + "/file"), "old");
}

TEST(WriteFileAtomic, ReplacesWholeFileWithMode) {
  TempDir dir;
  const std::string path = dir.path() + "/data.json";
  spit(path, "old contents that are longer");
  // The old file is made 0666 first, to show the new mode replaces it rather than being kept.
  std::filesystem::permissions(path, std::filesystem::perms(0666));
  ASSERT_FALSE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(slurp(path), "new");
  expectMode(path, 0644);  // a wider file is narrowed to the mode asked for
  // The content is written as bytes, embedded NUL included, and the mode can also be narrowed to
  // 0600.
  ASSERT_FALSE(WriteFileAtomic(path, std::string("a\0b", 3), 0600));
  EXPECT_EQ(slurp(path), std::string("a\0b", 3));
  expectMode(path, 0600);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data.json"});

  Error e = WriteFileAtomic(dir.path() + "/no/such/data.json", "x", 0644);
  ASSERT_TRUE(e);
  // The temporary name is a dot, the target's name, ".tmp-" and a suffix, in the target's own
  // folder; a missing folder fails at this open.
  const std::string head =
      "não criou o arquivo temporário: open " + support::nativePath(dir.path() + "/no/such/.data.json.tmp-");
  EXPECT_EQ(e.text().substr(0, head.size()), head);
#ifndef _WIN32  // the system's words
  EXPECT_TRUE(e.text().ends_with(": no such file or directory")) << e.text();
#endif
  // Is matches the wrapped system error to ErrNotExist, whatever the message wording.
  EXPECT_TRUE(Is(e, ErrNotExist));
}

}  // namespace
}  // namespace durev::config
