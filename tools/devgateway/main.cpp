// durev-iziru-devgateway: a gateway for one machine, to pair and drive an
// agent by hand.
//
//   durev-iziru-devgateway serve --state-dir DIR          # prints a pairing code
//   durev-iziru-devgateway send http http://127.0.0.1:8080/x --state-dir DIR
//   durev-iziru-devgateway send sql --engine firebird --database /db.fdb --user SYSDBA "select 1 from rdb\$database"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigwait are POSIX, not <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/base64.h"
#include "gateway.h"

namespace json = boost::json;
using namespace durev::devgateway;

namespace {

// Keeps log lines from interleaving on stderr: logLine becomes the gateway's Log callback in serve
// and is also called from main.
std::mutex logMu;

// Prefixes each line with the local time, for example "14:03:07 parando".
void logLine(const std::string& line) {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  std::lock_guard lk(logMu);
  std::cerr << buf << " " << line << "\n";
}

// An unreadable or missing file gives "", which readControl treats the same as a gateway that is
// not running.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ControlInfo {
  int port = 0;
  std::string token;
};

// Reads the control.json that serve writes and throws if it is missing, is not a JSON object, or
// lacks a positive controlPort or a non-empty token.
ControlInfo readControl(const std::string& stateDir) {
  std::string path = stateDir + "/control.json";
  std::string data = readFile(path);
  json::error_code ec;
  auto v = json::parse(data, ec);
  if (data.empty() || ec || !v.is_object()) {
    throw std::runtime_error("não leu " + path + ": o gateway está rodando com esta --state-dir?");
  }
  ControlInfo ci;
  const auto& o = v.as_object();
  // Only a JSON integer counts. Any other value leaves the port at 0, and the check below then
  // rejects the file.
  if (auto* p = o.if_contains("controlPort"); p && p->is_int64()) ci.port = static_cast<int>(p->as_int64());
  if (auto* t = o.if_contains("token"); t && t->is_string()) ci.token = std::string(t->as_string());
  if (ci.port <= 0 || ci.token.empty()) throw std::runtime_error(path + " incompleto");
  return ci;
}

// One request to the control API; body lines are handed to onLine as they
// arrive. Gives the HTTP status.
int callControl(const ControlInfo& ci, const std::string& method, const std::string& target, const std::string& body,
                const std::function<void(const std::string&)>& onLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket falhou");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ci.port));
  // Always connects to loopback, where Control listens; only the port comes from control.json.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("não conectou ao controle do gateway em 127.0.0.1:" + std::to_string(ci.port));
  }
  // Connection: close makes the server end the response by closing the socket, and the read loop
  // below relies on that to find the end of the body. Content-Length is sent even when it is 0.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ci.token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  std::string_view rest = req;
  // send may write only part of the buffer, so the loop keeps going until everything is sent.
  // EINTR retries, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("o controle do gateway fechou a conexão");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Until the blank line arrives, buf holds the headers; after that it holds an unfinished body
  // line.
  std::string buf;
  char chunk[65536];
  int status = 0;
  bool inBody = false;
  // Data from each recv is processed before the n <= 0 test, so the last chunk is not lost when
  // the peer closes. A recv error other than EINTR also ends the loop.
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    if (!inBody) {
      auto e = buf.find("\r\n\r\n");
      if (e != std::string::npos) {
        // The status is read after the first space of the status line. For example, "HTTP/1.1 200
        // OK" gives atoi("200 OK") = 200. The other headers are discarded.
        auto sp = buf.find(' ');
        status = std::atoi(buf.c_str() + sp + 1);
        buf.erase(0, e + 4);
        inBody = true;
      }
    }
    if (inBody) {
      size_t nl;
      // Only lines ending in '\n' are passed on. With buf "a\nb", onLine gets "a", and "b" waits
      // for more data.
      while ((nl = buf.find('\n')) != std::string::npos) {
        onLine(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    if (n <= 0) break;
  }
  // Text left without a final newline at end of stream is still delivered.
  if (inBody && !buf.empty()) onLine(buf);
  ::close(fd);
  // A stream that ends before the blank line after the headers is unreadable, whatever bytes
  // arrived.
  if (!inBody) throw std::runtime_error("resposta ilegível do controle do gateway");
  return status;
}

// Strings print without quotes and null prints as NULL. Any other value prints as JSON text, for
// example 42, true or [1,2].
std::string cellText(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "NULL";
  return json::serialize(v);
}

// Runs the gateway in the foreground until SIGINT or SIGTERM. It prepares the state folder, starts
// Gateway and Control, writes ca.pem and control.json for the client commands, then on a signal
// stops the gateway and removes control.json.
int serve(const Options& base, const std::string& stateDir, int controlPort) {
  Options o = base;
  o.StateDir = stateDir;
  o.Log = logLine;
  // An existing folder is used as it is; its permissions are not changed.
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("não criou " + stateDir + ": " + std::strerror(errno));
  }
  // Everything after this point runs in threads that must not see the
  // signals: they are taken by sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so it must be set before Gateway
  // and Control start theirs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The constructor throws std::runtime_error when it cannot listen, and main's handler reports
  // it.
  Gateway gw(o);
  // Control keeps a reference to gw. Being declared after it, Control is destroyed first and never
  // outlives the gateway.
  Control control(gw, controlPort);
  std::string caFile;
  if (o.TLS) {
    caFile = stateDir + "/ca.pem";
    // WritePrivateFile makes the file readable by the owner only; the chmod that follows widens
    // that.
    if (auto err = WritePrivateFile(caFile, gw.caPEM())) throw std::runtime_error(err.text());
    ::chmod(caFile.c_str(), 0644);  // a certificate, not a secret
  }
  // readControl uses only controlPort and token. The other fields are there for people and for
  // other tools.
  json::object info{{"controlPort", control.port()}, {"token", control.token()}, {"gateway", gw.baseURL()},
                    {"tunnelUrl", gw.tunnelURL()},   {"caFile", caFile},         {"pid", ::getpid()}};
  // The file is written only after both listeners are up. It is removed only after sigwait
  // returns, so a process killed any other way leaves it behind.
  if (auto err = WritePrivateFile(stateDir + "/control.json", json::serialize(info))) {
    throw std::runtime_error(err.text());
  }
  std::cout << "gateway de desenvolvimento em " << gw.baseURL() << "\n"
            << "  túnel: " << gw.tunnelURL() << "\n";
  if (o.TLS) std::cout << "  autoridade do certificado: " << caFile << " (no agente: SSL_CERT_FILE=" << caFile << ")\n";
  // The TTL is shown in whole minutes, for example 1800 s gives 30.
  std::cout << "  código de pareamento: " << DisplayCode(gw.firstCode()) << " (uso único, vale "
            << o.CodeTTL.count() / 60 << " min)\n"
            << "  controle: 127.0.0.1:" << control.port() << " (token em " << stateDir << "/control.json)\n"
            << std::flush;
  int sig = 0;
  // Blocks until one of the blocked signals arrives; which one it was does not matter.
  sigwait(&set, &sig);
  logLine("parando");
  gw.stop();
  ::unlink((stateDir + "/control.json").c_str());
  return 0;
}

// Posts the request to /send, and each line of the streamed reply is one frame. In json mode lines
// print as they arrive; in text mode HTTP and SQL frames are rendered readably. Exits with 1 when
// the status is not 200 or no final frame came, with 3 when the final frame is "error", and with 0
// otherwise.
int printFrames(const ControlInfo& ci, const std::string& agent, const json::object& request, const std::string& mode) {
  std::string target = "/send";
  // Without an agent id, the control side chooses the agent.
  if (!agent.empty()) target += "?agent=" + agent;
  std::string final;
  int64_t rows = 0;
  int status = callControl(ci, "POST", target, json::serialize(request), [&](const std::string& line) {
    if (line.empty()) return;
    json::error_code ec;
    auto v = json::parse(line, ec);
    std::string type;
    if (!ec && v.is_object()) {
      if (auto* t = v.as_object().if_contains("type"); t && t->is_string()) type = std::string(t->as_string());
    }
    // Remembers the last final frame seen; the exit code depends on it.
    if (type == "response" || type == "error" || type == "sql_end") final = type;
    // Anything text mode cannot render is printed raw so nothing is dropped: unparsable lines,
    // frames without a type, and error frames.
    if (mode == "json" || ec || !v.is_object() || type == "error" || type == "devgateway_error" || type.empty()) {
      std::cout << line << "\n";
      return;
    }
    const auto& o = v.as_object();
    if (type == "response") {
      const auto& h = o.at("http").as_object();
      std::cout << "HTTP " << h.at("status").as_int64() << "\n";
      std::string body(h.at("body").as_string());
      // When base64 decoding fails, the encoded text is printed as it came.
      if (h.if_contains("bodyEncoding") && h.at("bodyEncoding").as_string() == "base64") {
        auto b = durev::Base64StdDecode(body);
        body = b ? *b : body;
      }
      // Adds a newline only when the body does not already end with one.
      std::cout << body << (body.empty() || body.back() == '\n' ? "" : "\n");
    } else if (type == "sql_columns") {
      std::string line2;
      for (const auto& c : o.at("columns").as_array()) {
        if (!line2.empty()) line2 += " | ";
        line2 += std::string(c.as_object().at("name").as_string());
      }
      // The dash line is as long as the header line, for example 9 dashes under "ID | NAME".
      std::cout << line2 << "\n" << std::string(line2.size(), '-') << "\n";
    } else if (type == "sql_rows") {
      for (const auto& r : o.at("rows").as_array()) {
        std::string line2;
        for (const auto& cell : r.as_array()) {
          if (!line2.empty()) line2 += " | ";
          line2 += cellText(cell);
        }
        std::cout << line2 << "\n";
        rows++;
      }
    } else if (type == "sql_end") {
      std::cout << "(" << o.at("rowCount").as_int64() << " linha(s)"
                << (o.at("truncated").as_bool() ? ", cortado pelo limite" : "") << ")\n";
    }
  });
  std::cout << std::flush;
  // A non-200 status wins over any frame content; a missing final frame also counts as failure.
  if (status != 200) return 1;
  if (final == "error") return 3;
  return final.empty() ? 1 : 0;
}

}  // namespace

// Exactly one subcommand runs. serve hosts the gateway in this process, and every other command
// reads the running gateway's control.json and calls its control API over loopback.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Gateway de desenvolvimento do durev-iziru: pareia e conversa com um agente nesta máquina.",
               "durev-iziru-devgateway"};
  app.set_help_flag("-h,--help", "ajuda");
  // A relative path, so serve and the client commands must run from the same folder or be given
  // the same --state-dir.
  std::string stateDir = ".durev-devgateway";
  app.add_option("--state-dir", stateDir, "pasta do estado do gateway (CA, agentes, controle)");
  app.require_subcommand(1);

  Options opts;
  int controlPort = 0;
  bool plain = false;
  // Minutes, converted below and raised to at least 1: 0 or -5 both become 60 s.
  int codeTtlMin = 30;
  auto* serveCmd = app.add_subcommand("serve", "Sobe o gateway e mostra um código de pareamento");
  serveCmd->add_option("--bind", opts.Bind, "endereço de escuta (padrão 127.0.0.1)");
  serveCmd->add_option("--port", opts.Port, "porta do gateway (0: escolhida pelo sistema)");
  serveCmd->add_option("--control-port", controlPort, "porta do controle em 127.0.0.1 (0: escolhida pelo sistema)");
  serveCmd->add_flag("--plain", plain, "http:// e ws:// sem TLS (só agentes de versão dev aceitam)");
  serveCmd->add_option("--code", opts.FixedCode, "código de pareamento fixo (8 caracteres, ex. P9DP-10RK)");
  serveCmd->add_option("--code-ttl-minutes", codeTtlMin, "validade dos códigos em minutos");
  serveCmd->add_option("--heartbeat", opts.HeartbeatSeconds, "intervalo de heartbeat pedido ao agente (s)");
  serveCmd->add_option("--max-in-flight", opts.MaxInFlight, "limite de pedidos simultâneos anunciado");

  auto* codeCmd = app.add_subcommand("code", "Emite um código de pareamento novo");
  auto* agentsCmd = app.add_subcommand("agents", "Lista os agentes pareados (JSON)");
  std::string agent;
  auto* revokeCmd = app.add_subcommand("revoke", "Revoga o agente e fecha o túnel com 4403");
  // agent is shared by revoke, close and both send commands, since only one of them is parsed.
  revokeCmd->add_option("--agent", agent, "id do agente (padrão: o conectado)");
  // 1001 is the default close status when --code is not given.
  int closeCode = 1001;
  auto* closeCmd = app.add_subcommand("close", "Fecha o túnel do agente com um código");
  closeCmd->add_option("--agent", agent, "id do agente (padrão: o conectado)");
  closeCmd->add_option("--code", closeCode, "código de fechamento (1001, 4401, 4409, ...)");

  auto* sendCmd = app.add_subcommand("send", "Manda um pedido ao agente e mostra as respostas");
  sendCmd->require_subcommand(1);
  // output and deadlineMs are shared by send http and send sql.
  std::string output = "json";
  int64_t deadlineMs = 30000;
  // http
  auto* httpCmd = sendCmd->add_subcommand("http", "Pedido HTTP");
  std::string url, method = "GET", data;
  std::vector<std::string> headers;
  int64_t maxResp = 0;
  std::string bulkPath;
  int64_t offset = 0, limit = 0;
  httpCmd->add_option("url", url, "URL absoluta")->required();
  httpCmd->add_option("-X,--method", method, "método (padrão GET)");
  httpCmd->add_option("-H,--header", headers, "cabeçalho \"Nome: valor\" (repetível)");
  httpCmd->add_option("-d,--data", data, "corpo do pedido (texto)");
  httpCmd->add_option("--max-response-bytes", maxResp, "limite do corpo da resposta");
  httpCmd->add_option("--bulk-path", bulkPath, "carga longa: caminho da lista no JSON");
  httpCmd->add_option("--offset", offset, "carga longa: início da página");
  httpCmd->add_option("--limit", limit, "carga longa: tamanho da página");
  httpCmd->add_option("--agent", agent, "id do agente (padrão: o conectado)");
  httpCmd->add_option("--deadline-ms", deadlineMs, "prazo do pedido em ms");
  httpCmd->add_option("--output", output, "json (frames como chegam) ou text (legível)");
  // sql
  auto* sqlCmd = sendCmd->add_subcommand("sql", "Consulta SQL somente leitura");
  // The password is never taken on the command line. It comes from the environment variable named
  // by --password-env, and it is sent empty when that variable is unset.
  std::string engine = "firebird", host = "127.0.0.1", database, user, passwordEnv = "DEVGATEWAY_SQL_PASSWORD", query;
  int64_t port = 0, maxRows = 0, maxBytes = 0, timeoutMs = 0;
  std::vector<std::string> params;
  sqlCmd->add_option("query", query, "texto da consulta")->required();
  sqlCmd->add_option("--engine", engine, "firebird, sqlserver ou oracle");
  sqlCmd->add_option("--host", host, "servidor do banco");
  sqlCmd->add_option("--port", port, "porta (0: a padrão do banco)");
  sqlCmd->add_option("--database", database, "banco (Firebird: caminho do arquivo)");
  sqlCmd->add_option("--user", user, "usuário");
  sqlCmd->add_option("--password-env", passwordEnv,
                     "variável de ambiente com a senha (padrão DEVGATEWAY_SQL_PASSWORD)");
  sqlCmd->add_option("--param", params, "parâmetro em JSON (repetível)");
  sqlCmd->add_option("--max-rows", maxRows, "limite de linhas");
  sqlCmd->add_option("--max-bytes", maxBytes, "limite de bytes");
  sqlCmd->add_option("--timeout-ms", timeoutMs, "prazo da consulta em ms");
  sqlCmd->add_option("--agent", agent, "id do agente (padrão: o conectado)");
  sqlCmd->add_option("--deadline-ms", deadlineMs, "prazo do pedido em ms");
  sqlCmd->add_option("--output", output, "json (frames como chegam) ou text (tabela legível)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    // Checked for every command, though only send uses it.
    if (output != "json" && output != "text") throw std::runtime_error("--output: use json ou text");
    if (serveCmd->parsed()) {
      opts.TLS = !plain;
      // The 60LL factor makes the product a long long.
      opts.CodeTTL = std::chrono::seconds(60LL * std::max(codeTtlMin, 1));
      return serve(opts, stateDir, controlPort);
    }
    // Every command except serve needs a running gateway; readControl throws when its file is
    // absent.
    ControlInfo ci = readControl(stateDir);
    auto printBody = [](const std::string& line) { std::cout << line << "\n"; };
    if (codeCmd->parsed()) {
      std::string out;
      // Body lines are joined without newlines before the text is parsed as one JSON value.
      int st = callControl(ci, "POST", "/codes", "", [&](const std::string& l) { out += l; });
      json::error_code ec;
      auto v = json::parse(out, ec);
      if (st != 200 || ec || !v.is_object() || !v.as_object().contains("code")) {
        std::cerr << "erro: " << out << "\n";
        return 1;
      }
      std::cout << std::string(v.as_object().at("code").as_string()) << "\n";
      return 0;
    }
    // The body is printed as received. The exit code is 0 only for status 200.
    if (agentsCmd->parsed()) return callControl(ci, "GET", "/agents", "", printBody) == 200 ? 0 : 1;
    if (revokeCmd->parsed()) {
      return callControl(ci, "POST", "/revoke" + (agent.empty() ? "" : "?agent=" + agent), "", printBody) == 200 ? 0
                                                                                                                 : 1;
    }
    if (closeCmd->parsed()) {
      // Both the close status and the agent id go in the query string; the body stays empty.
      std::string t = "/close?code=" + std::to_string(closeCode) + (agent.empty() ? "" : "&agent=" + agent);
      return callControl(ci, "POST", t, "", printBody) == 200 ? 0 : 1;
    }
    // Every send carries deadlineMs. The gateway fills in type and id.
    json::object req{{"deadlineMs", deadlineMs}};
    if (httpCmd->parsed()) {
      json::object call{{"method", method}, {"url", url}};
      json::object hs;
      for (const auto& h : headers) {
        // The header is split at the first colon, and only leading spaces are trimmed: "Accept:
        // text/plain" gives "text/plain". A repeated name keeps the last value.
        auto colon = h.find(':');
        if (colon == std::string::npos) throw std::runtime_error("cabeçalho sem \":\": " + h);
        std::string v = h.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        hs[h.substr(0, colon)] = v;
      }
      if (!hs.empty()) call["headers"] = hs;
      if (!data.empty()) call["body"] = data;
      if (maxResp > 0) call["maxResponseBytes"] = maxResp;
      // An offset on its own does not add a bulk section; a path or a positive limit is needed.
      if (!bulkPath.empty() || limit > 0) {
        call["bulk"] = json::object{{"path", bulkPath}, {"offset", offset}, {"limit", limit}};
      }
      req["kind"] = "http";
      req["http"] = call;
    } else {
      const char* pw = std::getenv(passwordEnv.c_str());
      json::array ps;
      for (const auto& p : params) {
        json::error_code ec;
        // Each --param must be JSON: 5 becomes a number and '"x"' a string, while a bare x is
        // rejected.
        auto v = json::parse(p, ec);
        if (ec) throw std::runtime_error("--param não é JSON: " + p);
        ps.push_back(v);
      }
      // Zero limits and port 0 are sent as they are, and the agent decides what they mean.
      json::object q{{"engine", engine},      {"host", host},       {"port", port},
                     {"database", database},  {"username", user},   {"password", pw ? pw : ""},
                     {"query", query},        {"maxRows", maxRows}, {"maxBytes", maxBytes},
                     {"timeoutMs", timeoutMs}};
      if (!ps.empty()) q["params"] = ps;
      req["kind"] = "sql";
      req["sql"] = q;
    }
    // An empty agent leaves the choice to the control side.
    return printFrames(ci, agent, req, output);
  } catch (const std::exception& e) {
    std::cerr << "erro: " << e.what() << "\n";
    return 1;
  }
}
