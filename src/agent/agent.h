#pragma once
// The agent run: everything the `run` command (and the service) starts, wired
// together and handed to the tunnel client until the run is stopped.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "paths/paths.h"
#include "tunnel/client.h"
#include "tunnel/executor.h"

namespace durev::agent {

// Settings fixed by the build.
// The gateway used for pairing when neither the environment nor the
// configuration names one.
std::string_view DefaultGateway();

inline constexpr std::string_view kGatewayEnv = "ZIROD_AGENT_GATEWAY";
inline constexpr std::string_view kPairCodeEnv = "ZIROD_PAIR_CODE";
inline constexpr std::string_view kLogFormatEnv = "ZIROD_AGENT_LOG_FORMAT";

// Rotated log: 10 MiB per file, five old files kept.
inline constexpr int64_t kLogMaxBytes = 10485760;
inline constexpr int kLogKeep = 5;

// Runs the agent until ctx ends. console is where the foreground run logs
// (standard error); null under the service, which logs to the rotating file.
// Returns the tunnel's "túnel encerrado: %w" on a stop, or the reason the
// agent refused to start.
Error runAgent(const Context& ctx, const std::string& configFile, const std::string& dataDir,
               std::shared_ptr<logging::Writer> console);

// The logger for a run, and what closes it.
std::pair<logging::Logger, std::function<void()>> newLogger(const std::string& configFile, const std::string& dataDir,
                                                            std::shared_ptr<logging::Writer> console,
                                                            const std::string& level);

// How the agent reaches the gateway (pairing and tunnel upgrade).
tunnel::HTTPClient gatewayClient(const std::string& proxy);

// Pairs with ZIROD_PAIR_CODE when it is set and no credential exists yet.
// Never fails the run: every outcome is logged.
void autoPair(const Context& ctx, const std::string& configFile, const std::string& dataDir, const config::Config& cfg,
              const std::string& hostname, const logging::Logger& log);

// The key-rotation marker file in the data folder.
std::string rotateMarker(const paths::Paths& p);

}  // namespace durev::agent
