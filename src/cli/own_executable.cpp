#include <filesystem>

#include "cli/commands.h"

namespace durev::cli {

Result<std::string> ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Wrap("não achou o próprio executável: %w", Error::New(ec.message()));
  auto real = std::filesystem::canonical(p, ec);
  return ec ? p.string() : real.string();
}

}  // namespace durev::cli
