/*
 * Returns the running program's path, or the lookup error wrapped with a Portuguese message.
 */
#include "cli/commands.h"
#include "platform/platform.h"

namespace durev::cli {

Result<std::string> ownExecutable() {
  auto p = platform::ExecutablePath();
  if (!p) return Wrap("não achou o próprio executável: %w", p.error());
  return p;
}

}  // namespace durev::cli
