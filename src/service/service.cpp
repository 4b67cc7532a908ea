// What does not depend on the service manager.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/secfile_platform.h"
#include "service/service.h"

namespace durev::service {
namespace {

// Paths are UTF-8 text; on Windows the narrow forms would be the ANSI code page.
std::filesystem::path u8path(const std::string& s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

}  // namespace

const Error ErrRestartRequested = MakeError<RestartError>();

Error scmErr(std::string_view action, Error err) {
  if (!err) return {};
  return Wrap("não conseguiu " + std::string(action) + ": %w", std::move(err));
}

Error copyExe(const std::string& source, const std::string& destination) {
  std::ifstream in(u8path(source), std::ios::binary);
  if (!in) return Wrap("abrir " + source + ": %w", Error::New(std::strerror(errno)));
  const std::string tmp = destination + ".tmp";
  // Truncates a leftover of an earlier failed copy.
  std::ofstream out(u8path(tmp), std::ios::binary | std::ios::trunc);
  if (!out) return Wrap("criar " + tmp + ": %w", Error::New(std::strerror(errno)));
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(u8path(tmp),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (ec) return Wrap("criar " + tmp + ": %w", Error::New(ec.message()));
  out << in.rdbuf();
  if (!out || in.bad()) return Wrap("copiar para " + tmp + ": %w", Error::New("falha de escrita"));
  out.close();
  if (!out) return Wrap("gravar " + tmp + ": %w", Error::New(std::strerror(errno)));
  if (Error err = platform::RenameReplace(tmp, destination)) return Wrap("trocar " + destination + ": %w", err);
  return {};
}

}  // namespace durev::service
