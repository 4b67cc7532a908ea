#include <cstdint>

#include "base/crypto.h"
#include "config/config.h"
#include "config/wrap_text.h"
#include "paths/paths.h"
#include "platform/file_lock.h"
#include "platform/secfile_platform.h"

namespace durev::config {
namespace {

uint32_t randomNumber() {
  auto b = RandomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return platform::ReadFile(path); }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string folder = paths::dir(paths::kNative, path);
  const std::string name = "." + paths::base(paths::kNative, path) + ".tmp-";
  const std::string prefix = paths::join(paths::kNative, folder, name);
  // Never wider than the file being replaced: an administrator who made it
  // owner-only (it may hold the proxy password) keeps it so.
  uint32_t finalMode = static_cast<uint32_t>(mode);
  if (auto current = platform::FileMode(path, finalMode)) finalMode &= *current;

  // Created owner-only; the final mode comes just before the rename, so the
  // data is never readable by more people than the finished file.
  Result<platform::NewFile> created = Error::New("não criado");
  for (int attempt = 0; attempt < 100; attempt++) {
    created = platform::NewFile::Create(prefix + std::to_string(randomNumber()));
    if (created.ok() || !Is(created.error(), platform::ErrExist)) break;
  }
  if (!created.ok()) return Wrap("não criou o arquivo temporário: %w", created.error());
  platform::NewFile f = std::move(*created);
  // Held while the file is open: a clean-up by another writer leaves a live
  // write alone.
  (void)f.Lock();
  const std::string tmp = f.path();
  struct Remove {
    const std::string& tmp;
    bool keep = false;
    ~Remove() {
      if (!keep) (void)platform::RemoveFile(tmp);
    }
  } cleanup{tmp};
  if (auto e = f.RestrictToOwner()) {
    (void)f.Close();
    return wrapArg("não ajustou a permissão de %s: %w", tmp, e);
  }
  Error e = f.Write(data);
  if (!e) e = f.Sync();
  if (e) {
    (void)f.Close();
    return wrapArg("não gravou %s: %w", tmp, e);
  }
  if (auto m = f.SetMode(finalMode)) {
    (void)f.Close();
    return wrapArg("não ajustou a permissão de %s: %w", tmp, m);
  }
  if (auto c = f.Close()) return wrapArg("não gravou %s: %w", tmp, c);
  if (auto r = platform::RenameReplace(tmp, path)) return wrapArg("não trocou %s: %w", path, r);
  cleanup.keep = true;
  (void)platform::SyncDir(folder);
  platform::RemoveStaleTemporaries(folder, name);
  return {};
}

}  // namespace durev::config
