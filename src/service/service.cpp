// What does not depend on the service manager.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "service/service.h"

namespace durev::service {

const Error ErrRestartRequested = MakeError<restartError>();

Error scmErr(std::string_view action, Error err) {
  if (!err) return {};
  return Wrap("não conseguiu " + std::string(action) + ": %w", std::move(err));
}

Error copyExe(const std::string& source, const std::string& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Wrap("abrir " + source + ": %w", Error::New(std::strerror(errno)));
  const std::string tmp = destination + ".tmp";
  // Truncates a leftover of an earlier failed copy.
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return Wrap("criar " + tmp + ": %w", Error::New(std::strerror(errno)));
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(tmp,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (ec) return Wrap("criar " + tmp + ": %w", Error::New(ec.message()));
  out << in.rdbuf();
  if (!out || in.bad()) return Wrap("copiar para " + tmp + ": %w", Error::New("falha de escrita"));
  out.close();
  if (!out) return Wrap("gravar " + tmp + ": %w", Error::New(std::strerror(errno)));
  fs::rename(tmp, destination, ec);
  if (ec) return Wrap("trocar " + destination + ": %w", Error::New(ec.message()));
  return {};
}

Error Install(const std::string& exe, const std::string& configFile, const std::string& dataDir) {
  return Manager().Install(exe, configFile, dataDir);
}
Error Uninstall() { return Manager().Uninstall(); }
Error Start() { return Manager().Start(); }
Error Stop() { return Manager().Stop(); }
Error Restart() { return Manager().Restart(); }
std::string State() { return Manager().State(); }

}  // namespace durev::service
