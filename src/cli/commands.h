#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "cli/help.h"

namespace durev::cli {

// Values of the global flags, shared by every command.
struct Globals {
  std::string configFlag;
  std::string dataFlag;
};

// What a command hands back to the entry.
struct Env {
  Globals globals;
  std::ostream* out = nullptr;  // standard output of the command
  std::ostream* err = nullptr;  // standard error (warnings)
  std::shared_ptr<Help> help = std::make_shared<Help>();
  Error result;
  bool ran = false;
  // Wraps a command body: its error becomes the process outcome.
  std::function<void()> action(std::function<Error()> body) {
    return [this, body = std::move(body)] {
      ran = true;
      result = body();
    };
  }
};

// Ends the process with `code` and no message.
class ExitError final : public ErrorNode {
 public:
  explicit ExitError(int code) : code_(code) {}
  std::string text() const override { return "exit " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};
inline Error exitError(int code) { return MakeError<ExitError>(code); }

// The running executable with links resolved, so that the service unit, the
// installed copy and an update's rename all point at the real file; the
// unresolved path when only the resolution fails.
Result<std::string> ownExecutable();

// Command groups register themselves from their own file:
//   static const bool kRegistered = RegisterCommand(50, [](CLI::App& root, Env& env) {...});
// `order` fixes the order in which they are added to the root.
using Registrar = std::function<void(CLI::App& root, Env& env)>;
bool RegisterCommand(int order, Registrar add);

// Builds the command tree, runs it over argv and returns the exit code;
// what it prints goes to out/err (main passes the standard streams).
int Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace durev::cli
