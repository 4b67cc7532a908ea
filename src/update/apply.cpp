// The local steps: copy beside the executable, verified, and swap by
// rename. The file calls are the platform's: on Windows the swap is
// MoveFileEx (replacing, write-through), which may rename the file of the
// running program.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "platform/secfile_platform.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace durev::update {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text; the narrow forms on Windows would be the ANSI code page.
fs::path u8path(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}
std::string u8string(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Its absence is fine: only a leftover is removed.
void removeLeftover(const std::string& path) { (void)platform::RemoveFile(path); }

}  // namespace

Error renameFile(const std::string& from, const std::string& to) { return platform::RenameReplace(from, to); }

Error copyVerified(const std::string& source, const std::string& destination, std::string_view sha256) {
  std::ifstream in(u8path(source), std::ios::binary);
  if (!in) return Wrap("abrir " + source + ": %w", Error::New(std::strerror(errno)));
  auto out = platform::NewFile::Create(destination);
  if (!out.ok()) return Wrap("criar " + destination + ": %w", out.error());
  // The umask must not narrow what the service manager runs.
  if (Error err = out->SetMode(0755)) return Wrap("criar " + destination + ": %w", err);
  Sha256Stream hash;
  std::string buf(65536, '\0');
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n > 0) {
      std::string_view piece(buf.data(), n);
      hash.update(piece);
      if (Error err = out->Write(piece)) return Wrap("copiar para " + destination + ": %w", err);
    }
    if (in.eof()) break;
    if (!in) return Wrap("copiar para " + destination + ": %w", Error::New("falha de leitura de " + source));
  }
  if (Error err = out->Sync()) return Wrap("gravar " + destination + ": %w", err);
  if (Error err = out->Close()) return Wrap("gravar " + destination + ": %w", err);
  if (!EqualFoldASCII(hash.hex(), sha256)) {
    return Error::New("o binário copiado não confere com o hash do manifesto assinado");
  }
  return {};
}

Error replace(const std::string& staging, const std::string& executable, const RenameFunc& rename) {
  const std::string old = executable + ".old";
  removeLeftover(old);  // the update before's
  if (Error err = rename(executable, old)) return Wrap("não renomeou " + executable + ": %w", err);
  if (Error err = rename(staging, executable)) {
    // Put the running program's file back; nothing more can be done if
    // this fails too.
    (void)rename(old, executable);
    return Wrap("não trocou " + executable + ": %w", err);
  }
  return {};
}

Error applyWith(const std::string& downloaded, const std::string& executable, std::string_view sha256,
                const RenameFunc& rename) {
  const fs::path exe = u8path(executable);
  const std::string dir = u8string(exe.parent_path());
  const std::string staging = u8string(exe.parent_path() / u8path("." + u8string(exe.filename()) + ".new"));
  removeLeftover(staging);
  if (Error err = copyVerified(downloaded, staging, sha256)) {
    removeLeftover(staging);
    return Wrap("não preparou o binário novo em " + (dir.empty() ? std::string(".") : dir) + ": %w", err);
  }
  Error err = replace(staging, executable, rename);
  removeLeftover(staging);  // gone after a swap; removed after a failed one
  return err;
}

Error Apply(const std::string& downloaded, const std::string& executable, std::string_view sha256) {
  return applyWith(downloaded, executable, sha256, renameFile);
}

}  // namespace durev::update
