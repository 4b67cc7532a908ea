#pragma once
// What a session calls to run the gateway's requests, and how an SQL result
// leaves the executor. The agent run's executor bundle implements Executor;
// the session implements RowSink.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contract/contract.h"

namespace durev::tunnel {

// Receives one SQL result: Columns once, Rows any number of times, End once,
// only on success. An error returned here stops the query; after an error
// (the sink's or the query's) the executor calls nothing more.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Error Columns(const std::vector<contract::Column>& columns) = 0;
  // Each row holds one already encoded JSON value per column.
  virtual Error Rows(const std::vector<std::vector<contract::RawJSON>>& rows) = 0;
  virtual Error End(int64_t rowCount, bool truncated) = 0;
};

// Failures are errors that carry an executor::Error (code, message,
// retryable, detail); anything else is sent as "internal". Every operation
// honours the request context's deadline and cancellation.
class Executor {
 public:
  virtual ~Executor() = default;
  // Forgets every cached bulk result (the agent was revoked).
  virtual void DropBulk() = 0;
  virtual Result<contract::HTTPResult> HTTP(const Context& ctx, const contract::HTTPCall& call) = 0;
  // call.bulk is present.
  virtual Result<contract::HTTPResult> HTTPBulk(const Context& ctx, const contract::HTTPCall& call) = 0;
  virtual Error SQL(const Context& ctx, const contract::SQLQuery& query, RowSink& sink) = 0;
};

}  // namespace durev::tunnel
