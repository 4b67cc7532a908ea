// status [--json]

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "allowlist/allowlist.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "cli/allow_cmd.h"
#include "cli/commands.h"
#include "cli/status_cmd.h"
#include "config/config.h"
#include "credential/credential.h"
#include "paths/paths.h"
#include "service/service.h"
#include "version/version.h"

namespace durev::cli {

// A non-empty ZIROD_AGENT_IN_DOCKER skips the service query entirely.
std::string serviceState() {
  const char* docker = std::getenv("ZIROD_AGENT_IN_DOCKER");
  if (docker && *docker) return "container Docker";
  return service::State();
}

namespace {

// Two spaces, the label padded to 19 characters (not bytes), the value.
void line(std::ostream& out, std::string_view label, std::string_view value) {
  // Counts code points so accented labels align: "Conexão:" is 8 code points and gets 11 spaces;
  // labels of 19 or more get none.
  size_t width = ToUTF32(label).size();
  out << "  " << label << std::string(width < 19 ? 19 - width : 0, ' ') << value << "\n";
}

std::string localMinutes(Time t) {
  std::string s = FormatLocalDateTime(t);  // dd/mm/yyyy hh:mm:ss
  // Drops the last three characters, the ":ss" seconds, leaving dd/mm/yyyy hh:mm.
  return s.substr(0, s.size() - 3);
}

}  // namespace

std::string ago(Time now, Time t) {
  // Example: 89.6 s gives sec 89 and rest 0.6e9, which rounds up to 90, then 90 / 60 gives "há 1
  // min".
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.Sub(t)).count();
  // Nearest whole second, halves away from zero.
  int64_t sec = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest >= 500000000) sec++;
  if (rest <= -500000000) sec--;
  if (sec < 60) return fmt::format("há {} s", sec);
  if (sec < 3600) return fmt::format("há {} min", sec / 60);
  // Minutes and hours are truncated: 3599 s shows "há 59 min" and 172799 s "há 47 h"; from 172800
  // s on, the absolute local time is shown.
  if (sec < 48 * 3600) return fmt::format("há {} h", sec / 3600);
  return localMinutes(t);
}

void writeConnection(std::ostream& out, const status::Status& st, Time now) {
  std::string text = status::Label(st.state);
  // A stale record keeps its state label, and the age of its last update is appended.
  if (st.Stale(now)) text += " (informação de " + ago(now, st.updatedAt) + ": o serviço parece parado)";
  line(out, "Conexão:", text);
  const bool connected = st.state == status::kConnected;
  if (connected && st.connectedAt) line(out, "Conectado desde:", FormatLocalDateTime(*st.connectedAt));
  if (st.lastSeenAt) line(out, "Visto por último:", ago(now, *st.lastSeenAt));
  // The last error is shown only while not connected.
  if (!st.lastError.empty() && !connected) line(out, "Motivo:", st.lastError);
  const std::string mine(version::Version());
  // Shown only when the service recorded a version and it differs from this binary's.
  if (!st.version.empty() && st.version != mine)
    line(out, "Versão no serviço:", fmt::format("{} (reinicie o serviço para usar {})", st.version, mine));
}

// Scans character by character. Outside strings, whitespace is dropped, and a newline plus depth*2
// spaces follows each opener and comma. Inside strings everything is copied, and backslash escapes
// pass as pairs so an escaped quote does not end the string. Example at depth 1: {"a":[1,2]} gives
// the lines {, then 4 spaces "a": [, then 6 spaces 1, and 2, then 4 spaces ], then 2 spaces }.
std::string indentJSON(std::string_view in, int depth) {
  std::string out;
  out.reserve(in.size() * 2);
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  bool inString = false;
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Empty containers stay "{}" and "[]".
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          // depth starts at the caller's level, so nested lines align with the enclosing document.
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // Decrementing before the newline puts the closer at its opener's indentation.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      // The key separator gets one space, as in Go's indented output.
      case ':': out += ": "; break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;  // the input's own layout is replaced
      default: out += c;
    }
  }
  return out;
}

namespace {

// Each Result starts as an error, so a field reads as not loaded unless gather overwrites it.
struct Facts {
  paths::Paths p;
  Result<status::Status> st = Error::New("não lido");
  Result<config::Config> cfg = Error::New("não lido");
  Result<credential::Credential> cred = Error::New("não lido");
};

// The three reads are independent: a failure in one is kept in its Result and does not stop the
// others.
Facts gather(const Globals& g) {
  Facts f;
  f.p = paths::Resolve(g.configFlag, g.dataFlag);
  f.st = status::Read(f.p.StatusFile());
  f.cfg = config::Load(f.p.ConfigFile);
  f.cred = credential::Load(f.p.CredentialFile());
  return f;
}

Error writeJSON(std::ostream& out, const Facts& f) {
  // Keys in alphabetical order.
  JsonWriter w(2);
  w.beginObject();
  // An invalid config replaces the allow object with configError instead of failing the command.
  if (f.cfg.ok()) {
    w.key("allow");
    allowlist::WriteJSON(w, f.cfg->Allow);
  } else {
    w.field("configError", f.cfg.error().text());
  }
  w.field("configFile", f.p.ConfigFile);
  w.field("contract", static_cast<int64_t>(version::kContractVersion));
  w.field("paired", f.cred.ok());
  w.field("service", serviceState());
  if (f.st.ok()) {
    // stale and status appear only when the status file was read.
    w.field("stale", f.st->Stale(Time::Now()));
    w.key("status");
    // The encoded status is re-indented at depth 1 so it nests inside this two-space document.
    w.raw(indentJSON(status::Encode(*f.st), 1));
  }
  w.field("version", version::Version());
  w.endObject();
  out << w.str() << "\n";
  out.flush();
  // Write errors are detected only after the flush, through the stream's fail state.
  if (!out) return Wrap("não escreveu o status: %w", Error::New("falha de escrita"));
  return {};
}

void writeText(std::ostream& out, const Facts& f, Time now) {
  out << "Agente local do Zirod Connect\n";
  line(out, "Versão:", fmt::format("{} (contrato v{})", version::Version(), version::kContractVersion));
  line(out, "Serviço:", serviceState());
  // A missing or unreadable credential shows as not paired, with the load error in parentheses.
  if (!f.cred.ok()) {
    line(out, "Pareamento:", "não pareado (" + f.cred.error().text() + ")");
  } else {
    const auto& c = *f.cred;
    line(out, "Agente:",
         fmt::format("{} · empresa {}", c.name.empty() ? "-" : c.name, c.companyName.empty() ? "-" : c.companyName));
    line(out, "Id:", c.agentId);
    line(out, "Zirod:", c.tunnelUrl);
  }
  if (!f.st.ok()) {
    line(out, "Conexão:", "sem informação (o serviço ainda não rodou nesta máquina)");
  } else {
    writeConnection(out, *f.st, now);
  }
  out << "\nLista local (" << f.p.ConfigFile << "):\n";
  if (!f.cfg.ok()) {
    out << "  ERRO: " << f.cfg.error().text()
        << "\n  Enquanto o arquivo estiver inválido o agente recusa todos os pedidos.\n";
  } else {
    printAllow(out, f.cfg->Allow);
  }
}

const bool kRegistered = RegisterCommand(40, [](CLI::App& root, Env& env) {
  auto* cmd = root.add_subcommand("status", "Mostra conexão, versão, visto por último e a lista local");
  env.help->set(cmd, {"status", "", ""});
  // Shared so the flag's storage outlives this lambda and the callback reads the parsed value.
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "saída em JSON");
  cmd->callback(env.action([&env, json] {
    Facts f = gather(env.globals);
    // JSON mode can fail on write errors; text mode always reports success.
    if (*json) return writeJSON(*env.out, f);
    writeText(*env.out, f, Time::Now());
    return Error{};
  }));
});

}  // namespace
}  // namespace durev::cli
