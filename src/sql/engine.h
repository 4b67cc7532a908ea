#pragma once

// The seam between the SQL executor and one database client. An engine
// turns a connection target into a connector (no network yet); a connector
// opens connections; a connection runs one transaction at a time and one
// result at a time. The generic handle layer (db.h) pools connections,
// enforces the request's context around every call and cancels a running
// statement from another thread through Conn::cancel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist/allowlist.h"
#include "allowlist/decision.h"
#include "base/context.h"
#include "base/error.h"
#include "executor/errors.h"
#include "sql/value.h"

namespace durev::sql {

// Everything an engine may need to connect for one handle. The handle keeps
// it for its whole life; `decision` points into `list`, which it keeps alive.
struct ConnectTarget {
  std::string engine;    // lower case: "sqlserver", "oracle", "firebird"
  std::string host;      // the request's host exactly as received
  int64_t port = 0;      // effective port (the request's, or the engine's default)
  std::string database;  // the request's database
  std::string username;
  std::string password;
  std::string appName;  // client program name; never empty
  // The admitting rule, or an empty rule when the decision carries none.
  allowlist::DBRule rule;
  // The request's decision: Pinned are the only addresses to connect to
  // (empty: connect by the name). For SQL Server and Oracle every further
  // dial is checked with CheckDial against `list`.
  allowlist::Decision decision;
  std::shared_ptr<const allowlist::List> list;
  std::shared_ptr<allowlist::Resolver> resolver;
  // Bound of one whole connect (network, handshake and login).
  std::chrono::milliseconds connectTimeout{15000};
};

// An open result. Not safe for concurrent use, except that the connection's
// cancel() may be called while next() runs.
class Rows {
 public:
  virtual ~Rows() = default;
  // One description per result column, in order; fixed for the result's life.
  virtual Result<std::vector<ColumnDesc>> columns() = 0;
  // Reads the next row into out (resized to the column count, one native
  // value per column). False at the end of the result.
  virtual Result<bool> next(std::vector<NativeValue>& out) = 0;
  // Releases the server's cursor. Called once, before the transaction ends;
  // a result read to its end may close as a no-op.
  virtual Error close() = 0;
};

// One client connection. Every call but cancel() comes from one thread at a
// time; the handle layer never runs two calls on a connection at once.
class Conn {
 public:
  virtual ~Conn() = default;
  // Starts a transaction: read-only with the engine's default isolation, or
  // read-write with read committed isolation (used where the engine makes a
  // transaction read-only by a statement of its own).
  virtual Error begin(bool readOnly) = 0;
  // A statement without result inside the transaction (SET TEXTSIZE ...).
  virtual Error exec(std::string_view sql) = 0;
  // Runs sql inside the transaction with positional parameters, in order.
  // The result stays open until Rows::close(); the caller reads it fully or
  // closes it before anything else runs on this connection.
  virtual Result<std::unique_ptr<Rows>> query(std::string_view sql, const std::vector<ParamValue>& params) = 0;
  // Ends the transaction; never commits.
  virtual Error rollback() = 0;
  // Any thread, any time, never blocks: makes the call running now (or the
  // next one) fail soon, asking the server to stop the statement. The handle
  // layer calls it again when the call has not returned a second later; from
  // the second call on the connection gives up on the server and fails the
  // call at once (closing its socket). A cancelled connection is not reused.
  virtual void cancel() = 0;
  // False once the connection cannot be used again (lost, or a cancel left
  // it in an unknown state); the pool then closes it instead of keeping it.
  virtual bool usable() const = 0;
};

// Opens connections for one handle. Safe for concurrent use.
class Connector {
 public:
  virtual ~Connector() = default;
  // Connects and logs in. Bounded by ctx and by the target's connectTimeout;
  // a cancel of ctx makes it return at once (ctx.err() in the chain).
  virtual Result<std::unique_ptr<Conn>> connect(const Context& ctx) = 0;
};

// One database client. Safe for concurrent use.
class Engine {
 public:
  virtual ~Engine() = default;
  // Checks the target's settings and prepares their client form without
  // touching the network. A refusal of the settings is a bad_request
  // "parâmetros de conexão inválidos" (see BadConnectionSettings()).
  virtual Result<std::shared_ptr<Connector>> open(const ConnectTarget& target) = 0;
};

// The executor error for connection settings a client refuses.
inline Error BadConnectionSettings() {
  return executor::newError(executor::kBadRequest, "parâmetros de conexão inválidos", false);
}

}  // namespace durev::sql
