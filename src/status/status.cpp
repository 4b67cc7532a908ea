/*
 * Turns the agent's Status record into its JSON file form and back, and maps state names to the
 * text people see. Writer keeps the current record behind a mutex. Each Update applies a change,
 * stamps the time and rewrites the whole file. Read joins file reading and Decode, and wraps
 * either failure with its own message.
 */
#include "status/status.h"

#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "config/config.h"

namespace durev::status {
namespace {

struct LabelEntry {
  std::string_view state;
  std::string_view label;
};

// Scanned in order by Label; a state missing here is shown as its own name.
constexpr LabelEntry kLabels[] = {
    {kStarting, "iniciando"},
    {kUnpaired, "não pareado"},
    {kConnecting, "conectando"},
    {kConnected, "conectado"},
    {kDisconnected, "desconectado (tentando de novo)"},
    {kAuthFailing, "credencial recusada pelo Zirod"},
    {kRevoked, "revogado na tela do Zirod"},
    {kContractUnsupported, "versão antiga demais: atualize o agente"},
    {kReplaced, "outra instância com a mesma credencial conectou"},
};

// An absent time writes no key at all; getTime then leaves the optional empty on the way back.
void timeField(JsonWriter& w, std::string_view key, const std::optional<Time>& t) {
  if (t) w.field(key, FormatRFC3339Nano(*t));
}

// A missing key is no error and leaves out untouched. A value that is not text, or text that is
// not RFC 3339, fails with the key named in the message.
Error getTime(const JsonFields& f, std::string_view key, std::optional<Time>& out) {
  const auto* v = f.find(key);
  if (!v) return {};
  if (!v->is_string()) return Error::New("json: campo " + Quote(key) + " deveria ser texto, veio " + JsonKindName(*v));
  auto t = ParseRFC3339(std::string_view(v->get_string().data(), v->get_string().size()));
  if (!t) return Wrap("json: campo " + Quote(key) + ": %w", t.error());
  out = *t;
  return {};
}

}  // namespace

std::string Label(std::string_view state) {
  for (const auto& e : kLabels) {
    if (e.state == state) return std::string(e.label);
  }
  return std::string(state);
}

// Strictly greater: a record exactly 120 s old is not yet stale.
bool Status::Stale(Time now) const { return now.Sub(updatedAt) > kStaleAfter; }

std::string Encode(const Status& s) {
  JsonWriter w(2);
  w.beginObject();
  w.field("state", s.state);
  w.field("version", s.version);
  w.fieldOmitEmpty("contract", s.contract);
  w.fieldOmitEmpty("agentId", s.agentId);
  w.fieldOmitEmpty("name", s.name);
  w.fieldOmitEmpty("companyName", s.companyName);
  w.fieldOmitEmpty("tunnelUrl", s.tunnelUrl);
  timeField(w, "connectedAt", s.connectedAt);
  timeField(w, "lastSeenAt", s.lastSeenAt);
  timeField(w, "disconnectedAt", s.disconnectedAt);
  w.fieldOmitEmpty("lastError", s.lastError);
  // inFlight and pid are written even when zero, unlike the omit-empty fields around them.
  w.field("inFlight", s.inFlight);
  w.fieldOmitEmpty("configBroken", s.configBroken);
  w.field("pid", s.pid);
  w.field("updatedAt", FormatRFC3339Nano(s.updatedAt));
  w.endObject();
  return w.take();
}

Result<Status> Decode(std::string_view bytes) {
  auto v = ParseJSON(bytes);
  if (!v) return v.error();
  auto f = JsonFields::Of(*v);
  if (!f) return f.error();
  Status s;
  std::optional<Time> updated;
  // The whole initializer list is built before the loop, so every field is read before any error
  // is checked. The error returned is the first one in field order.
  for (auto err : {
           f->get("state", s.state),
           f->get("version", s.version),
           f->get("contract", s.contract),
           f->get("agentId", s.agentId),
           f->get("name", s.name),
           f->get("companyName", s.companyName),
           f->get("tunnelUrl", s.tunnelUrl),
           getTime(*f, "connectedAt", s.connectedAt),
           getTime(*f, "lastSeenAt", s.lastSeenAt),
           getTime(*f, "disconnectedAt", s.disconnectedAt),
           f->get("lastError", s.lastError),
           f->get("inFlight", s.inFlight),
           f->get("configBroken", s.configBroken),
           f->get("pid", s.pid),
           getTime(*f, "updatedAt", updated),
       }) {
    if (err) return err;
  }
  // Without an updatedAt key, the record keeps a default Time.
  if (updated) s.updatedAt = *updated;
  return s;
}

Result<Status> Read(const std::string& path) {
  auto data = config::ReadFile(path);
  if (!data) return Wrap("não leu o status: %w", data.error());
  auto s = Decode(*data);
  if (!s) return Wrap("status ilegível: %w", s.error());
  return s;
}

Writer::Writer(std::string path, Status first, Clock now)
    : path_(std::move(path)), cur_(std::move(first)), now_(std::move(now)) {}

void Writer::Update(const std::function<void(Status&)>& change) {
  // Holding mu_ through the change, the stamp and the write keeps file writes in the same order as
  // the changes.
  std::lock_guard<std::mutex> lock(mu_);
  change(cur_);
  // Stamped after change runs, so any updatedAt the change sets is overwritten.
  cur_.updatedAt = now_();
  // The file is a report: failing to write it must not stop the agent, and
  // the old file (or none) stays in place.
  (void)config::WriteFileAtomic(path_, Encode(cur_), 0644);
}

Status Writer::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is taken under the lock, so a caller never sees a change half applied.
  return cur_;
}

}  // namespace durev::status
