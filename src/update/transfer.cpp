// The network steps: the manifest, its signature and the artifact.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "outbound/transfer.h"
#include "secfile/secfile.h"
#include "update/update.h"
#include "update/update_internal.h"

namespace durev::update {
namespace {

outbound::Request getRequest(const Client& client, const std::string& address) {
  outbound::Request req;
  req.Method = "GET";
  req.URL = address;
  req.UserAgent = client.UserAgent;
  req.Timeout = client.Timeout;
  req.Headers = {"Accept-Encoding: identity"};
  return req;
}

Error sysErr(int e) { return Error::New(std::strerror(e)); }

// A new file in folder named durev-iziru-<random>.download, created
// exclusively and readable by its owner only.
Result<std::pair<int, std::string>> createTemp(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string rnd = RandomBytes(8);
    uint64_t n = 0;
    std::memcpy(&n, rnd.data(), sizeof n);
    std::string path = (std::filesystem::path(folder) / ("durev-iziru-" + std::to_string(n) + ".download")).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<int, std::string>{fd, path};
    if (errno != EEXIST) return Error::New("open " + path + ": " + std::strerror(errno));
  }
  return Error::New("não criou um arquivo temporário em " + folder);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> get(const Context& ctx, const Client& client, const std::string& address, int64_t limit) {
  const std::string what = "GET " + address + ": ";
  std::string body;
  bool tooBig = false;
  auto out = outbound::Do(ctx, client.HTTP, getRequest(client, address),
                          [&](const outbound::Head& head, std::string_view piece) {
                            if (head.status != 200) return false;
                            if (static_cast<int64_t>(body.size() + piece.size()) > limit) {
                              tooBig = true;
                              return false;
                            }
                            body.append(piece);
                            return true;
                          });
  if (!out) return Wrap(what + "%w", out.error());
  if (!out->gotHead) return Wrap(what + "%w", out->err ? out->err : Error::New("sem resposta"));
  if (out->head.status != 200) return Error::New(what + "HTTP " + std::to_string(out->head.status));
  if (tooBig) return Error::New(what + "resposta grande demais");
  if (out->err) return Wrap(what + "%w", out->err);
  return body;
}

Result<Manifest> Fetch(const Context& ctx, const Client& client, std::string_view address, const Verifier& verifier) {
  if (address.empty()) return Error::New("endereço do manifesto de atualização não configurado");
  const std::string url(address);
  auto manifest = get(ctx, client, url, kMaxManifest);
  if (!manifest) return manifest.error();
  auto sig = get(ctx, client, url + ".sig", kMaxSignature);
  if (!sig) return Wrap("manifesto sem assinatura: %w", sig.error());
  return VerifyManifest(*manifest, *sig, verifier, Time::Now());
}

Result<std::string> Download(const Context& ctx, const Client& client, const Artifact& artifact,
                             const std::string& folder) {
  if (Error err = secfile::EnsureAdminDir(folder)) return err;

  // The file is created with the first byte of a 200 answer, so a refused
  // download leaves nothing behind.
  int fd = -1;
  std::string path;
  Error fileErr;
  int64_t copied = 0;
  Sha256Stream hash;
  const int64_t limit = artifact.Size + 1;
  auto out = outbound::Do(ctx, client.HTTP, getRequest(client, artifact.URL),
                          [&](const outbound::Head& head, std::string_view piece) {
                            if (head.status != 200) return false;
                            if (fd < 0) {
                              auto tmp = createTemp(folder);
                              if (!tmp) {
                                fileErr = tmp.error();
                                return false;
                              }
                              fd = tmp->first;
                              path = tmp->second;
                            }
                            if (static_cast<int64_t>(piece.size()) > limit - copied) {
                              piece = piece.substr(0, static_cast<size_t>(limit - copied));
                            }
                            if (!writeAll(fd, piece)) {
                              fileErr = Error::New("write " + path + ": " + std::strerror(errno));
                              return false;
                            }
                            hash.update(piece);
                            copied += static_cast<int64_t>(piece.size());
                            return copied < limit;
                          });
  // From here on the file goes on every way out but success.
  bool keep = false;
  struct Cleanup {
    int& fd;
    std::string& path;
    bool& keep;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!path.empty() && !keep) ::unlink(path.c_str());
    }
  } cleanup{fd, path, keep};

  if (!out) return Wrap("download: %w", out.error());
  if (!out->gotHead) return Wrap("download: %w", out->err ? out->err : Error::New("sem resposta"));
  if (out->head.status != 200) return Error::New("download: HTTP " + std::to_string(out->head.status));
  if (fileErr) return Wrap("download: %w", fileErr);
  if (out->err) return Wrap("download: %w", out->err);
  if (fd < 0) {
    // An empty body: still a file, so what follows sees the same steps.
    auto tmp = createTemp(folder);
    if (!tmp) return Wrap("download: %w", tmp.error());
    fd = tmp->first;
    path = tmp->second;
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return Wrap("download: %w", sysErr(errno));
  if (copied != artifact.Size) {
    return Error::New("tamanho baixado " + std::to_string(copied) + " diferente do manifesto " +
                      std::to_string(artifact.Size));
  }
  if (!EqualFoldASCII(hash.hex(), artifact.SHA256)) {
    return Error::New("hash do binário baixado não confere com o manifesto assinado: atualização recusada");
  }
  keep = true;
  return path;
}

}  // namespace durev::update
