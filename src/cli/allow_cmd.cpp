/*
 * Builds the `allow` command tree and carries out its commands on the allowlist stored in the
 * configuration file. One shared Flags object receives every option value, and each subcommand
 * callback, wrapped by Env::action, hands it to one handler. Handlers that change the list run
 * their edit through editConfig and call Validate before returning. The check handlers load the
 * configuration read-only and test the target with the system resolver. The whole tree is added to
 * the root through RegisterCommand at order 50.
 */
#include "cli/allow_cmd.h"

#include <charconv>
#include <map>
#include <memory>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "allowlist/decision.h"
#include "allowlist/text.h"
#include "base/context.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace durev::cli {
namespace {

namespace text = allowlist::text;

// Both global flags feed the resolution, but only the configuration file path is taken from the
// result.
std::string configPath(const Globals& g) { return paths::Resolve(g.configFlag, g.dataFlag).ConfigFile; }

// Values of every flag of the tree.
struct Flags {
  // add http
  std::string httpURL, httpHost, httpPath, httpCAFile;
  // Lets addHTTP tell whether the positional URL was given at all, through count(), instead of
  // testing the string for emptiness.
  CLI::Option* httpURLOpt = nullptr;
  std::vector<int64_t> httpPorts;
  std::vector<std::string> httpSchemes, httpMethods;
  bool httpInsecure = false;
  // add sql
  std::string sqlEngine, sqlHost, sqlCAFile, sqlEncrypt;
  int64_t sqlPort = 0;
  std::vector<std::string> sqlDatabases;
  bool sqlTrust = false, sqlLegacy = false;
  // remove http|sql
  std::string removeNumber[2], removeHost[2];
  CLI::Option* removeNumberOpt[2] = {nullptr, nullptr};
  // check http
  std::string checkURL, checkMethod = "GET";
  // check sql
  std::string checkEngine, checkHost, checkDatabase;
  int64_t checkPort = 0;
};

// A list flag: comma-separated values, repeatable, one value per occurrence.
CLI::Option* listFlag(CLI::App* cmd, const std::string& name, auto& target, const std::string& help) {
  // The comma delimiter with TakeAll collects every occurrence: "--port 80,443 --port 8080" yields
  // three values. expected(1) with allow_extra_args(false) keeps a later positional word from
  // being taken as another value.
  return cmd->add_option(name, target, help)
      ->delimiter(',')
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

// Port numbers are decimal: "0443" is 443, not an octal 291. Texts that are
// not plain decimal are left to the library's own conversion and messages.
CLI::Option* decimalPort(CLI::Option* opt) {
  // The transform rewrites the text before CLI11 converts it, so "0443" becomes "443". Returning
  // an empty string reports no error, so text ParseInt64 rejects passes through unchanged.
  return opt->transform(CLI::Validator(
      [](std::string& value) {
        if (auto n = ParseInt64(value)) value = std::to_string(*n);
        return std::string();
      },
      ""));
}

// Flag values are set first and a given URL then overrides host, scheme and path; a --port list
// survives only when the URL names no port.
Error addHTTP(Env& env, Flags& f) {
  allowlist::HTTPRule rule;
  rule.Host = f.httpHost;
  rule.Ports = f.httpPorts;
  rule.Schemes = f.httpSchemes;
  rule.PathPrefix = f.httpPath;
  rule.CAFile = f.httpCAFile;
  rule.InsecureSkipVerify = f.httpInsecure;
  if (f.httpURLOpt->count() > 0) {
    if (auto e = ruleFromURL(rule, f.httpURL)) return e;
  }
  // Neither the URL nor --host supplied a host.
  if (rule.Host.empty()) return Error::New("informe a URL ou --host");
  // An empty method list is kept empty; describeHTTP shows it as the default GET, HEAD.
  rule.Methods = splitMethods(f.httpMethods);
  allowlist::HTTPRule stored;
  Error e = editConfig(env.globals, [&](config::Config& cfg) -> Error {
    cfg.Allow.HTTP.push_back(rule);
    if (auto err = cfg.Validate()) return err;
    // Copied after Validate so the message shows the rule as it will be stored, not as typed.
    stored = cfg.Allow.HTTP.back();
    return {};
  });
  if (e) return e;
  // What was stored: the rule as normalised into the file.
  // One write per line: parallel runs share a pipe, and standard output is unbuffered.
  *env.out << "Liberado: " + describeHTTP(stored) + "\n";
  return {};
}

Error addSQL(Env& env, Flags& f) {
  // Port may stay 0, which effPort turns into the engine's default.
  if (f.sqlEngine.empty() || f.sqlHost.empty() || f.sqlDatabases.empty()) {
    return Error::New("informe --engine, --host e --database");
  }
  allowlist::DBRule rule;
  rule.Engine = f.sqlEngine;
  rule.Host = f.sqlHost;
  rule.Port = f.sqlPort;
  rule.Databases = f.sqlDatabases;
  rule.Encrypt = f.sqlEncrypt;
  rule.TrustServerCertificate = f.sqlTrust;
  rule.CAFile = f.sqlCAFile;
  rule.LegacyAuth = f.sqlLegacy;
  bool merged = false;
  Error e = editConfig(env.globals, [&](config::Config& cfg) -> Error {
    // True when the databases were folded into an existing rule instead of appended.
    merged = addDBRule(cfg.Allow, rule);
    return cfg.Validate();
  });
  if (e) return e;
  allowlist::DBRule shown = rule;
  // Only the displayed copy is normalised: an Encrypt of " Disable " is shown and checked by
  // OptOuts as "disable".
  shown.Encrypt = text::ToLower(text::TrimSpace(rule.Encrypt));
  *env.out << std::string(merged ? "Bancos adicionados" : "Liberado") + ": " + describeSQL(shown) + "\n";
  *env.out << "Lembre: o usuário do banco que você vai informar no Zirod deve ser só de leitura.\n";
  // OptOuts lists the transport protections this rule turns off; any entry triggers the warning.
  if (auto opt = shown.OptOuts(); !opt.empty()) {
    *env.out << "Atenção: proteção desligada neste servidor (" << Join(opt, ", ")
             << "). Alguém na rede entre o agente e o banco pode ler a senha e os dados.\n";
  }
  return {};
}

Error remove(Env& env, Flags& f, int k) {
  const std::string_view kind = k == 0 ? "http" : "sql";
  // Presence of the positional decides the mode, so "0" is still treated as a number and rejected
  // by removeByNumber.
  const bool byNumber = f.removeNumberOpt[k]->count() > 0;
  if (!byNumber && f.removeHost[k].empty()) return Error::New("informe o número ou --host");
  int count = 0;
  Error e = editConfig(env.globals, [&](config::Config& cfg) -> Error {
    if (byNumber) {
      auto n = removeByNumber(cfg.Allow, kind, f.removeNumber[k]);
      if (!n) return n.error();
      count = *n;
    } else {
      // Matching by host may remove nothing; that is reported as 0 items, not as an error.
      count = removeByHost(cfg.Allow, kind, f.removeHost[k]);
    }
    return cfg.Validate();
  });
  if (e) return e;
  *env.out << count << " item(ns) removido(s).\n";
  return {};
}

// Prints the outcome of a check; a refusal ends the process with code 3.
Error verdict(Env& env, const Result<allowlist::Decision>& d) {
  if (!d.ok()) {
    *env.out << "RECUSADO: " << d.error().text() << "\n";
    return exitError(3);
  }
  *env.out << "LIBERADO\n";
  return {};
}

Error checkHTTP(Env& env, Flags& f) {
  auto cfg = config::Load(configPath(env.globals));
  if (!cfg) return cfg.error();
  auto u = allowlist::ParseLooseURL(f.checkURL, true);
  if (!u) return Wrap("URL inválida: %w", Error::New(u.error().message()));
  auto resolver = allowlist::SystemResolver();
  // Background context: the check has no deadline or cancellation of its own.
  return verdict(env, allowlist::CheckHTTP(cfg->Allow, Context::Background(), resolver.get(), f.checkMethod, *u));
}

Error checkSQL(Env& env, Flags& f) {
  auto cfg = config::Load(configPath(env.globals));
  if (!cfg) return cfg.error();
  auto resolver = allowlist::SystemResolver();
  return verdict(env, allowlist::CheckDB(cfg->Allow, Context::Background(), resolver.get(), f.checkEngine, f.checkHost,
                                         f.checkPort, f.checkDatabase));
}

Error list(Env& env) {
  auto cfg = config::Load(configPath(env.globals));
  if (!cfg) return cfg.error();
  printAllow(*env.out, cfg->Allow);
  return {};
}

// allow remove <kind>: by number or by host.
void addRemoveCommand(CLI::App* rm, int k, Env& env, const std::shared_ptr<Flags>& f) {
  const std::string kind = k == 0 ? "http" : "sql";
  auto* cmd = rm->add_subcommand(kind, "Tira o item " + kind + " de número N (veja `allow list`)");
  env.help->set(cmd, {kind + " <número>", "", ""});
  // Kept as text and parsed by removeByNumber, so its error message can quote what was typed.
  f->removeNumberOpt[k] = cmd->add_option("numero", f->removeNumber[k], "número do item em `allow list`");
  cmd->add_option("--host", f->removeHost[k], "tira todos os itens deste host");
  // The callback holds the shared Flags alive by value, while env is captured by reference and
  // must outlive the command tree.
  cmd->callback(env.action([&env, f, k] { return remove(env, *f, k); }));
}

// allow add|remove|check http
void addHTTPCommands(CLI::App* add, CLI::App* rm, CLI::App* check, Env& env, const std::shared_ptr<Flags>& f) {
  auto& help = env.help;
  auto* addHttp = add->add_subcommand("http", "Libera uma API interna (ex.: https://erp.local:8443/api)");
  help->set(addHttp, {"http [url]", "",
                      "  durev-iziru allow add http http://erp.local:8080/rest\n"
                      "  durev-iziru allow add http https://api.interna.local/v1/pedidos --method GET,POST\n"
                      "  durev-iziru allow add http --host 10.0.0.0/24 --port 8080"});
  f->httpURLOpt = addHttp->add_option("url", f->httpURL, "URL da API");
  addHttp->add_option("--host", f->httpHost, "host, IP, *.dominio ou CIDR (10.0.0.0/24)");
  // Ports go through the list helper first, then get the decimal rewrite applied to each value.
  decimalPort(listFlag(addHttp, "--port", f->httpPorts, "portas (padrão: a do esquema)"));
  listFlag(addHttp, "--scheme", f->httpSchemes, "http, https (padrão: os dois)");
  addHttp->add_option("--path", f->httpPath, "só caminhos que começam com este (ex.: /rest)");
  listFlag(addHttp, "--method", f->httpMethods, "métodos liberados (padrão: GET,HEAD)");
  addHttp->add_option("--ca-file", f->httpCAFile, "arquivo PEM da CA interna que assinou o certificado do host");
  addHttp->add_flag("--insecure-skip-verify", f->httpInsecure,
                    "aceita qualquer certificado deste host (evite; prefira --ca-file)");
  addHttp->callback(env.action([&env, f] { return addHTTP(env, *f); }));

  addRemoveCommand(rm, 0, env, f);

  auto* checkHttp = check->add_subcommand("http", "Testa uma URL contra a lista");
  help->set(checkHttp, {"http <url>", "", ""});
  checkHttp->add_option("url", f->checkURL, "URL a testar")->required();
  checkHttp->add_option("--method", f->checkMethod, "método")->capture_default_str();
  checkHttp->callback(env.action([&env, f] { return checkHTTP(env, *f); }));
}

// allow add|remove|check sql
void addSQLCommands(CLI::App* add, CLI::App* rm, CLI::App* check, Env& env, const std::shared_ptr<Flags>& f) {
  auto& help = env.help;
  auto* addSql = add->add_subcommand("sql", "Libera leitura num banco (SQL Server, Oracle ou Firebird)");
  help->set(addSql, {"sql", "",
                     "  durev-iziru allow add sql --engine sqlserver --host sql.empresa.local --database ERP\n"
                     "  durev-iziru allow add sql --engine oracle --host 10.0.0.20 --port 1521 --database ORCL\n"
                     "  durev-iziru allow add sql --engine firebird --host fb.empresa.local --database "
                     "'C:\\ERP\\DADOS.FDB'"});
  addSql->add_option("--engine", f->sqlEngine, "sqlserver, oracle ou firebird");
  addSql->add_option("--host", f->sqlHost, "host, IP, *.dominio ou CIDR");
  decimalPort(addSql->add_option("--port", f->sqlPort, "porta (padrão: 1433, 1521 ou 3050)"));
  // No delimiter here, so a Firebird path containing a comma stays one database; repeat the flag
  // for more.
  addSql
      ->add_option("--database", f->sqlDatabases,
                   "banco (SQL Server), service name (Oracle) ou caminho/alias (Firebird); repita para vários")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  addSql->add_option("--ca-file", f->sqlCAFile,
                     "SQL Server: arquivo PEM da CA interna que assinou o certificado do servidor");
  addSql->add_flag("--trust-server-certificate", f->sqlTrust,
                   "SQL Server: aceita qualquer certificado do servidor (evite; prefira --ca-file)");
  addSql->add_option("--encrypt", f->sqlEncrypt, "disable: conexão sem criptografia (evite)");
  addSql->add_flag("--legacy-auth", f->sqlLegacy,
                   "Firebird: aceita Legacy_Auth (só servidores anteriores ao Firebird 3)");
  addSql->callback(env.action([&env, f] { return addSQL(env, *f); }));

  addRemoveCommand(rm, 1, env, f);

  auto* checkSql = check->add_subcommand("sql", "Testa um banco contra a lista");
  help->set(checkSql, {"sql", "", ""});
  checkSql->add_option("--engine", f->checkEngine, "sqlserver, oracle ou firebird");
  checkSql->add_option("--host", f->checkHost, "host");
  // The shown default is 0, the "use the engine's default port" value.
  decimalPort(checkSql->add_option("--port", f->checkPort, "porta"))->capture_default_str();
  checkSql->add_option("--database", f->checkDatabase, "banco");
  checkSql->callback(env.action([&env, f] { return checkSQL(env, *f); }));
}

// The `allow` tree: list, then add, remove and check for each rule kind.
void addAllow(CLI::App& root, Env& env) {
  // One Flags for the whole group; the local pointer ends here, and the callbacks' copies keep the
  // object alive.
  auto f = std::make_shared<Flags>();
  auto& help = env.help;

  auto* allow = root.add_subcommand("allow", "Lista local: o que o agente pode alcançar na sua rede");
  help->set(allow, {"allow",
                    "Lista local do que o agente pode alcançar. Tudo que não estiver aqui é recusado,\n"
                    "mesmo que o pedido venha do Zirod. A lista fica só nesta máquina; o Zirod não consegue mudá-la.\n"
                    "O serviço relê o arquivo sozinho a cada alteração.",
                    ""});

  auto* listCmd = allow->add_subcommand("list", "Mostra a lista local");
  help->set(listCmd, {"list", "", ""});
  listCmd->callback(env.action([&env] { return list(env); }));

  auto* add = allow->add_subcommand("add", "Libera um host (http) ou banco (sql)");
  help->set(add, {"add", "", ""});
  auto* rm = allow->add_subcommand("remove", "Tira um item da lista (veja os números em `allow list`)");
  help->set(rm, {"remove", "", ""});
  auto* check = allow->add_subcommand("check", "Testa se um endereço seria liberado, sem acessar a rede");
  help->set(check, {"check", "", ""});

  addHTTPCommands(add, rm, check, env, f);
  addSQLCommands(add, rm, check, env, f);
}

// Runs during static initialisation, before main builds the tree.
const bool kRegistered = RegisterCommand(50, [](CLI::App& root, Env& env) { addAllow(root, env); });

}  // namespace

// refusedByChange marks errors that came from change itself, such as a Validate failure, so only
// errors raised by Update get the administrator hint.
Error editConfig(const Globals& globals, const std::function<Error(config::Config&)>& change) {
  const std::string path = configPath(globals);
  bool refusedByChange = false;
  Error e = config::Update(path, [&](config::Config& cfg) {
    Error err = change(cfg);
    refusedByChange = static_cast<bool>(err);
    return err;
  });
  // Only a permission error on reading or writing the file is rewritten; the wrapped error keeps
  // the original as its cause.
  if (e && !refusedByChange && config::IsPermission(e)) {
    return WrapAs(fmt::format("sem permissão para gravar {}: rode como administrador/root", path), e);
  }
  return e;
}

Error ruleFromURL(allowlist::HTTPRule& rule, std::string_view textURL) {
  Error bad = Error::New("use uma URL como https://host:porta/caminho");
  auto parsed = allowlist::ParseLooseURL(textURL);
  if (!parsed) return bad;
  const auto& u = *parsed;
  const std::string scheme = ToLowerASCII(u.scheme());
  std::string host = u.host_address();
  if (host.empty() || (scheme != "http" && scheme != "https")) return bad;
  rule.Host = host;
  rule.Schemes = {scheme};
  if (u.has_port() && !u.port().empty()) {
    auto p = ParseInt64(u.port());
    if (!p) return Error::New("porta inválida " + Quote(u.port()));
    rule.Ports = {*p};
  } else if (rule.Ports.empty()) {
    rule.Ports = {scheme == "http" ? 80 : 443};
  }
  std::string path = u.path();
  // Only one trailing slash is dropped; a bare "/" becomes empty and leaves any --path value in
  // place.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty()) rule.PathPrefix = path;
  return {};
}

std::vector<std::string> splitMethods(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    // Values are split again here, so the function also accepts comma lists that did not pass
    // through CLI11; empty pieces are dropped and duplicates are kept.
    for (const auto& piece : Split(v, ",")) {
      auto t = text::TrimSpace(piece);
      if (t.empty()) continue;
      out.push_back(text::ToUpper(t));
    }
  }
  return out;
}

int64_t effPort(std::string_view engine, int64_t port) {
  // Engine is lower-cased first, so "SQLServer" and "sqlserver" get the same default.
  return port != 0 ? port : allowlist::defaultPort(text::ToLower(engine));
}

bool sameTransport(const allowlist::DBRule& a, const allowlist::DBRule& b) {
  // Encrypt compares case-insensitively; the CA file path and the two flags must match exactly.
  return text::EqualFold(a.Encrypt, b.Encrypt) && a.TrustServerCertificate == b.TrustServerCertificate &&
         a.CAFile == b.CAFile && a.LegacyAuth == b.LegacyAuth;
}

// Only the first matching rule is extended. Ports compare after effPort, so a rule with port 0
// matches one naming the engine's default port. Databases already present are skipped and new ones
// keep their order; the existing rule's other fields stay as they were.
bool addDBRule(allowlist::List& list, const allowlist::DBRule& rule) {
  for (auto& r : list.SQL) {
    if (!text::EqualFold(r.Engine, rule.Engine) || !text::EqualFold(r.Host, rule.Host) ||
        effPort(r.Engine, r.Port) != effPort(rule.Engine, rule.Port) || !sameTransport(r, rule)) {
      continue;
    }
    for (const auto& db : rule.Databases) {
      bool have = false;
      // Database names compare exactly, so "ERP" and "erp" are both kept.
      for (const auto& d : r.Databases) have = have || d == db;
      if (!have) r.Databases.push_back(db);
    }
    return true;
  }
  list.SQL.push_back(rule);
  return false;
}

Result<int> removeByNumber(allowlist::List& list, std::string_view kind, std::string_view number) {
  const size_t size = kind == "http" ? list.HTTP.size() : list.SQL.size();
  auto n = ParseInt64(number);
  // Numbers are 1-based per kind, as printAllow shows them: with three http rules, "3" erases
  // index 2, while "0", "4" or "abc" fail. Later items shift down by one.
  if (!n || *n < 1 || static_cast<uint64_t>(*n) > size) {
    return Error::New(fmt::format("não existe {} {} (veja `durev-iziru allow list`)", kind, number));
  }
  if (kind == "http") {
    list.HTTP.erase(list.HTTP.begin() + (*n - 1));
  } else {
    list.SQL.erase(list.SQL.begin() + (*n - 1));
  }
  return 1;
}

int removeByHost(allowlist::List& list, std::string_view kind, std::string_view host) {
  // Exact host text compared case-insensitively; "*.local" removes only rules written as
  // "*.local", not hosts it would cover.
  auto matches = [&](const auto& r) { return text::EqualFold(r.Host, host); };
  if (kind == "http") return static_cast<int>(std::erase_if(list.HTTP, matches));
  return static_cast<int>(std::erase_if(list.SQL, matches));
}

void printAllow(std::ostream& out, const allowlist::List& list) {
  if (list.Empty()) {
    out << "  (vazia: nada é liberado)\n";
    return;
  }
  // Numbering restarts at 1 for each kind, matching what removeByNumber expects.
  for (size_t i = 0; i < list.HTTP.size(); i++) out << "  http " << i + 1 << "  " << describeHTTP(list.HTTP[i]) << "\n";
  for (size_t i = 0; i < list.SQL.size(); i++) out << "  sql  " << i + 1 << "  " << describeSQL(list.SQL[i]) << "\n";
}

std::string describeHTTP(const allowlist::HTTPRule& r) {
  std::vector<std::string> ports;
  for (int64_t p : r.Ports) ports.push_back(std::to_string(p));
  // Empty schemes and ports are printed as the defaults the rule falls back to.
  std::string s = fmt::format("{} {} porta {}", r.Schemes.empty() ? "http/https" : Join(r.Schemes, "/"), r.Host,
                              ports.empty() ? "padrão" : Join(ports, ","));
  if (!r.PathPrefix.empty()) s += " caminho " + r.PathPrefix;
  s += " · métodos " + (r.Methods.empty() ? std::string("GET, HEAD") : Join(r.Methods, ", "));
  if (!r.CAFile.empty()) s += " · CA " + r.CAFile;
  if (r.InsecureSkipVerify) s += " · sem validar certificado";
  return s;
}

std::string describeSQL(const allowlist::DBRule& r) {
  // The port shown is the effective one, so a stored 0 appears as the engine's default.
  std::string s = fmt::format("{} {} · bancos {}", r.Engine, allowlist::hostPortText(r.Host, effPort(r.Engine, r.Port)),
                              Join(r.Databases, ", "));
  if (!r.CAFile.empty()) s += " · CA " + r.CAFile;
  for (const auto& o : r.OptOuts()) s += " · " + o;
  return s;
}

}  // namespace durev::cli
