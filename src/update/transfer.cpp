// The network steps: the manifest, its signature and the artifact.

#include <cstring>
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "outbound/transfer.h"
#include "platform/secfile_platform.h"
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

// A new file in folder named durev-iziru-<random>.download, created
// exclusively and readable by its owner only (on Windows the admin folder's
// inherited protection does that).
Result<platform::NewFile> createTemp(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string rnd = RandomBytes(8);
    uint64_t n = 0;
    std::memcpy(&n, rnd.data(), sizeof n);
    std::string path = (std::filesystem::path(folder) / ("durev-iziru-" + std::to_string(n) + ".download")).string();
    auto file = platform::NewFile::Create(path);
    if (file || !Is(file.error(), platform::ErrExist)) return file;
  }
  return Error::New("não criou um arquivo temporário em " + folder);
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
  std::optional<platform::NewFile> file;
  std::string path;
  Error fileErr;
  int64_t copied = 0;
  Sha256Stream hash;
  const int64_t limit = artifact.Size + 1;
  auto out = outbound::Do(ctx, client.HTTP, getRequest(client, artifact.URL),
                          [&](const outbound::Head& head, std::string_view piece) {
                            if (head.status != 200) return false;
                            if (!file) {
                              auto tmp = createTemp(folder);
                              if (!tmp) {
                                fileErr = tmp.error();
                                return false;
                              }
                              path = tmp->path();
                              file = std::move(*tmp);
                            }
                            if (static_cast<int64_t>(piece.size()) > limit - copied) {
                              piece = piece.substr(0, static_cast<size_t>(limit - copied));
                            }
                            if (auto err = file->Write(piece)) {
                              fileErr = err;
                              return false;
                            }
                            hash.update(piece);
                            copied += static_cast<int64_t>(piece.size());
                            return copied < limit;
                          });
  // From here on the file goes on every way out but success.
  bool keep = false;
  struct Cleanup {
    std::optional<platform::NewFile>& file;
    std::string& path;
    bool& keep;
    ~Cleanup() {
      file.reset();  // closed before it is removed: Windows removes no open file
      if (!path.empty() && !keep) (void)platform::RemoveFile(path);  // a leftover only costs room
    }
  } cleanup{file, path, keep};

  if (!out) return Wrap("download: %w", out.error());
  if (!out->gotHead) return Wrap("download: %w", out->err ? out->err : Error::New("sem resposta"));
  if (out->head.status != 200) return Error::New("download: HTTP " + std::to_string(out->head.status));
  if (fileErr) return Wrap("download: %w", fileErr);
  if (out->err) return Wrap("download: %w", out->err);
  if (!file) {
    // An empty body: still a file, so what follows sees the same steps.
    auto tmp = createTemp(folder);
    if (!tmp) return Wrap("download: %w", tmp.error());
    path = tmp->path();
    file = std::move(*tmp);
  }
  Error closeErr = file->Close();
  file.reset();
  if (closeErr) return Wrap("download: %w", closeErr);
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
