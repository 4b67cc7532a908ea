/*
 * Opens SQL Server connections through the FreeTDS ODBC driver. SQLServerEngine::open derives a
 * freetds.conf section and a connection string from the target, writes the section to a 0600 file
 * in a process-private folder, and hands its path, with a GuardDialer pinned to the request's host
 * and decision, to an OdbcConnector. SQLServerConnector owns that file and removes it, and the
 * folder once it is empty, when destroyed. folderMu serialises the shared folder between open and
 * every connector's destructor. SQLServerDriver splits FreeTDS diagnostics into server and client
 * errors and refines two type names.
 */
#include "sql/odbc/sqlserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/strings.h"
#include "executor/dialer.h"
#include "executor/errors.h"

#ifndef DUREV_TDSODBC_PATH
// An empty build-time path leaves an empty first candidate, which fileExists rejects.
#define DUREV_TDSODBC_PATH ""
#endif

namespace durev::sql::odbc {

namespace {

// Only regular files count; an empty path is rejected without calling stat.
bool fileExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A value that goes on one freetds.conf line: printable, no comment or
// section characters, no surrounding blanks.
bool confSafe(std::string_view v) {
  // Rejects values such as " db", "db;x" or "a=b"; tabs and other control bytes are refused too.
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F || c == ';' || c == '#' || c == '[' || c == ']' || c == '=') return false;
  }
  return true;
}

// Guards the private folder: made on first use, removed when its last file goes.
std::mutex folderMu;
// Empty until the first privateFolder call.
std::string folderDir;

// The process's private folder for driver configuration files (0700).
// Called with folderMu held.
Result<std::string> privateFolder() {
  std::string& dir = folderDir;
  struct stat st {};
  // Reused only while lstat shows a real directory owned by this user; once the last connector has
  // removed it, a new one is made.
  if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    return dir;
  }
  const char* base = std::getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path.
  std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/durev-tds-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    return Error::New(std::string("não criou a pasta privada do driver: ") + std::strerror(errno));
  }
  ::chmod(tmpl.c_str(), 0700);
  dir = tmpl;
  return dir;
}

Error writePrivateFile(const std::string& path, const std::string& text) {
  // O_EXCL and O_NOFOLLOW make the open fail if the path already exists or is a symlink, so no
  // existing file is written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(std::string("não criou a configuração do driver: ") + std::strerror(errno));
  size_t off = 0;
  // Retries short writes and EINTR; any other failure removes the partial file.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Error::New(std::string("não gravou a configuração do driver: ") + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is also treated as a failed write.
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return Error::New("não gravou a configuração do driver");
  }
  return {};
}

// The connector of one handle: owns its configuration file.
class SQLServerConnector final : public Connector {
 public:
  SQLServerConnector(std::string confPath, std::unique_ptr<OdbcConnector> inner)
      : confPath_(std::move(confPath)), inner_(std::move(inner)) {}
  ~SQLServerConnector() override {
    std::lock_guard lk(folderMu);
    ::unlink(confPath_.c_str());
    ::rmdir(folderDir.c_str());  // fails while other handles keep files there
  }
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override { return inner_->connect(ctx); }

 private:
  std::string confPath_;
  std::unique_ptr<OdbcConnector> inner_;
};

class SQLServerEngine final : public Engine {
 public:
  explicit SQLServerEngine(std::string driverPath) : driverPath_(std::move(driverPath)) {}

  Result<std::shared_ptr<Connector>> open(const ConnectTarget& t) override {
    // The engine's explicit path, else the one found on this system.
    std::string driver = driverPath_.empty() ? TDSDriverPath() : driverPath_;
    // Twelve random bytes give 24 hex characters, so each handle has its own section and file
    // name, which O_EXCL requires.
    std::string section = "durev_" + HexEncode(RandomBytes(12));
    auto settings = BuildSQLServerSettings(t, driver, section);
    if (!settings) return settings.error();
    // Settings are checked first, so bad input is reported as such even when no driver is
    // installed.
    if (!fileExists(driver)) {
      return executor::newError(executor::kConnectFailed,
                                "driver ODBC do FreeTDS não encontrado (instale o pacote tdsodbc)", false);
    }
    std::string path;
    {
      std::lock_guard lk(folderMu);
      auto dir = privateFolder();
      if (!dir) return dir.error();
      path = *dir + "/" + section + ".conf";
      // Written under folderMu, so a connector's destructor cannot remove the folder between its
      // creation and this write.
      if (auto err = writePrivateFile(path, settings->confText)) return err;
    }

    ConnectParams params;
    params.connectionString = std::move(settings->connectionString);
    params.confPath = path;
    params.dialer.engine = t.engine;
    params.dialer.list = t.list;
    params.dialer.resolver = t.resolver;
    params.dialer.pinned = t.host;
    params.dialer.pinnedPort = t.port;
    params.dialer.decision = t.decision;
    params.loginTimeout = t.connectTimeout;
    params.targetText = executor::hostPort(t.host, t.port);
    auto inner = std::make_unique<OdbcConnector>(std::make_shared<SQLServerDriver>(), std::move(params));
    // The connector keeps the path, so the file lives exactly as long as the connector.
    return std::shared_ptr<Connector>(std::make_shared<SQLServerConnector>(path, std::move(inner)));
  }

 private:
  std::string driverPath_;
};

constexpr std::string_view kVendorPrefix = "[FreeTDS]";

// The message without the driver's "[FreeTDS][SQL Server]" tags.
std::string serverText(std::string_view m) {
  // "[FreeTDS][SQL Server]Login failed" becomes "Login failed"; an unclosed bracket stops the
  // stripping.
  while (!m.empty() && m.front() == '[') {
    size_t end = m.find(']');
    if (end == std::string_view::npos) break;
    m.remove_prefix(end + 1);
  }
  return std::string(m);
}

// Client-side messages of FreeTDS carry numbers from its own range.
bool clientMessage(const Diag& d) {
  // Native 0, or 20000–20299 with an 08, HY, S1 or 01 state, is FreeTDS's own; e.g. native 18456
  // with state 28000 is the server's.
  if (d.native == 0) return true;
  bool freetdsRange = d.native >= 20000 && d.native < 20300;
  return freetdsRange &&
         (HasPrefix(d.state, "08") || HasPrefix(d.state, "HY") || HasPrefix(d.state, "S1") || HasPrefix(d.state, "01"));
}

}  // namespace

std::string TDSDriverPath() {
  // Probed once per process: the first existing candidate, or empty when none exists.
  static const std::string kPath = [] {
    std::vector<std::string> candidates = {DUREV_TDSODBC_PATH,
                                           "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                                           "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
                                           "/usr/lib/odbc/libtdsodbc.so",
                                           "/usr/lib64/libtdsodbc.so",
                                           "/usr/local/lib/libtdsodbc.so"};
    for (const auto& c : candidates) {
      if (fileExists(c)) return c;
    }
    return std::string();
  }();
  return kPath;
}

Result<SQLServerSettings> BuildSQLServerSettings(const ConnectTarget& t, const std::string& driverPath,
                                                 const std::string& section) {
  const auto& rule = t.rule;
  std::string host = t.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The unbracketed host must fit one conf line without blanks, and the port must lie in 1–65535.
  if (!confSafe(host) || host.find(' ') != std::string::npos || t.port <= 0 || t.port > 65535) {
    return BadConnectionSettings();
  }
  if (!driverPath.empty() && !confSafe(driverPath)) return BadConnectionSettings();
  // Any value but "disable" requires encryption; "disable" still writes "request" and skips
  // certificate checks.
  const bool encrypt = rule.Encrypt != "disable";
  const bool trust = rule.TrustServerCertificate || rule.Encrypt == "disable";
  if (!trust && !rule.CAFile.empty() && !confSafe(rule.CAFile)) return BadConnectionSettings();

  SQLServerSettings s;
  s.section = section;
  std::string& c = s.confText;
  c += "[" + section + "]\n";
  c += "\thost = " + host + "\n";
  c += "\tport = " + std::to_string(t.port) + "\n";
  c += "\ttds version = 7.4\n";
  c += "\tclient charset = UTF-8\n";
  c += "\tconnect timeout = 15\n";
  c += std::string("\tencryption = ") + (encrypt ? "require" : "request") + "\n";
  if (!trust) {
    // With no CA file given, FreeTDS is told to use the system store.
    c += "\tca file = " + (rule.CAFile.empty() ? std::string("system") : rule.CAFile) + "\n";
    c += "\tcheck certificate hostname = yes\n";
  }

  std::string& cs = s.connectionString;
  // Each value is braced, so a ';' or '=' in a password cannot split the string; a value that
  // cannot be braced fails the whole build.
  auto add = [&](std::string_view key, std::string_view value) -> Error {
    auto b = BracedValue(value);
    if (!b) return b.error();
    cs += std::string(key) + "=" + *b + ";";
    return {};
  };
  if (auto e = add("DRIVER", driverPath)) return e;
  // SERVERNAME points at the conf section, so host, port and TLS come from the file; the hex
  // section name needs no bracing.
  cs += "SERVERNAME=" + section + ";";
  if (auto e = add("UID", t.username)) return e;
  if (auto e = add("PWD", t.password)) return e;
  if (auto e = add("DATABASE", t.database)) return e;
  if (auto e = add("APP", t.appName.empty() ? std::string("durev-iziru") : t.appName)) return e;
  // Every connection declares read-only intent.
  cs += "ApplicationIntent=ReadOnly;";
  return s;
}

Error SQLServerDriver::diagError(const std::vector<Diag>& diags) const {
  for (const auto& d : diags) {
    // The first server message wins, keeping its native number.
    if (!clientMessage(d)) return MakeError<MSSQLError>(d.native, serverText(d.message));
  }
  if (diags.empty()) return Error::New("falha do driver ODBC sem diagnóstico");
  // No server message: the first client message without tags, or its SQLSTATE when that leaves
  // nothing.
  std::string text = serverText(diags.front().message);
  if (text.empty()) text = diags.front().state;
  return Error::New(text);
}

std::string SQLServerDriver::typeName(const std::string& driverName, int16_t sqlType, uint64_t columnSize) const {
  std::string name = Driver::typeName(driverName, sqlType, columnSize);
  // For example, MONEY with a column size of 10 becomes SMALLMONEY, and DATETIME with a size of 16
  // becomes SMALLDATETIME.
  if (name == "MONEY" && columnSize <= 10) return "SMALLMONEY";
  if (name == "DATETIME" && columnSize == 16) return "SMALLDATETIME";
  return name;
}

std::shared_ptr<Engine> NewSQLServerEngine(std::string driverPath) {
  return std::make_shared<SQLServerEngine>(std::move(driverPath));
}

}  // namespace durev::sql::odbc
