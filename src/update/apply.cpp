// The local steps: copy beside the executable, verified, and swap by rename.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace durev::update {
namespace {

Error sysErr(int e) { return Error::New(std::strerror(e)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysErr(errno);
  return {};
}

Error copyVerified(const std::string& source, const std::string& destination, std::string_view sha256) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Wrap("abrir " + source + ": %w", sysErr(errno));
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755)};
  if (out.fd < 0) return Wrap("criar " + destination + ": %w", sysErr(errno));
  // The umask must not narrow what the service manager runs.
  if (::fchmod(out.fd, 0755) != 0) return Wrap("criar " + destination + ": %w", sysErr(errno));
  Sha256Stream hash;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap("copiar para " + destination + ": %w", sysErr(errno));
    }
    if (n == 0) break;
    std::string_view piece(buf, static_cast<size_t>(n));
    hash.update(piece);
    while (!piece.empty()) {
      ssize_t w = ::write(out.fd, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Wrap("copiar para " + destination + ": %w", sysErr(errno));
      }
      piece.remove_prefix(static_cast<size_t>(w));
    }
  }
  if (::fsync(out.fd) != 0) return Wrap("gravar " + destination + ": %w", sysErr(errno));
  if (::close(out.release()) != 0) return Wrap("gravar " + destination + ": %w", sysErr(errno));
  if (!EqualFoldASCII(hash.hex(), sha256)) {
    return Error::New("o binário copiado não confere com o hash do manifesto assinado");
  }
  return {};
}

Error replace(const std::string& staging, const std::string& executable, const RenameFunc& rename) {
  const std::string old = executable + ".old";
  ::unlink(old.c_str());  // a leftover of the update before; its absence is fine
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
  const std::filesystem::path exe(executable);
  const std::string dir = exe.parent_path().string();
  const std::string staging = (exe.parent_path() / ("." + exe.filename().string() + ".new")).string();
  ::unlink(staging.c_str());  // a leftover from before; its absence is fine
  if (Error err = copyVerified(downloaded, staging, sha256)) {
    ::unlink(staging.c_str());
    return Wrap("não preparou o binário novo em " + (dir.empty() ? std::string(".") : dir) + ": %w", err);
  }
  Error err = replace(staging, executable, rename);
  ::unlink(staging.c_str());  // gone after a swap; removed after a failed one
  return err;
}

Error Apply(const std::string& downloaded, const std::string& executable, std::string_view sha256) {
  return applyWith(downloaded, executable, sha256, renameFile);
}

}  // namespace durev::update
