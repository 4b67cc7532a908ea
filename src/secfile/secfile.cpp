#include "secfile/secfile.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/file_lock.h"
#include "platform/secfile_platform.h"

namespace durev::secfile {
namespace {

using platform::DirKind;

constexpr std::string_view kServiceName = "durev-iziru";

// The account the installed service runs under, fixed for the process.
const std::string& serviceSid() {
  static const std::string kSid = ServiceSID(kServiceName);
  return kSid;
}

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
WriteFaultHook& hookSlot() {
  static WriteFaultHook h;
  return h;
}

Error fault(WriteStep step, const std::string& file) {
  std::lock_guard lock(hookMutex());
  if (!hookSlot()) return {};
  return hookSlot()(step, file);
}

constexpr char kSep = paths::kNative == paths::Flavor::Windows ? '\\' : '/';

Error ensure(const std::string& dir, DirKind kind, bool checked) {
  if (auto err = platform::MakeDirAll(dir, kind)) return Wrap("não criou " + dir + ": %w", err);
  if (checked) {
    if (auto err = checkPlainDir(dir)) return err;
    if (auto err = checkAdminOwner(dir)) return err;
  }
  return platform::ProtectDir(dir, kind, serviceSid());
}

std::string randomSuffix() {
  std::string b = RandomBytes(4);
  uint32_t v = 0;
  for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
  return std::to_string(v);
}

}  // namespace

Error EnsureDir(const std::string& dir) { return ensure(dir, DirKind::kPrivate, false); }
Error EnsureConfigDir(const std::string& dir) { return ensure(dir, DirKind::kConfig, true); }
Error EnsureAdminDir(const std::string& dir) { return ensure(dir, DirKind::kAdmin, true); }

Error checkPlainDir(const std::string& dir) {
  auto plain = platform::IsPlainDir(dir);
  if (!plain) return Wrap("não leu " + dir + ": %w", plain.error());
  if (!*plain) return Error::New(dir + " não é uma pasta comum (junção ou link?): atualização recusada");
  return {};
}

Error checkAdminOwner(const std::string& dir) {
  auto owner = platform::FileOwner(dir);
  if (!owner) return Wrap("não leu o dono de " + dir + ": %w", owner.error());
  if (owner->systemOrAdmin || owner->currentUser) return {};
  return Error::New("a pasta " + dir + " pertence a " + owner->id +
                    ", não ao SYSTEM nem aos Administradores: atualização recusada");
}

Error CheckOwner(const std::string& path) {
  auto owner = platform::FileOwner(path);
  if (!owner) {
    if (platform::IsPathMissing(owner.error())) return {};
    return Wrap("não leu o dono de " + path + ": %w", owner.error());
  }
  if (owner->systemOrAdmin || owner->currentUser || owner->id == serviceSid()) return {};
  return Error::New("a pasta " + path + " pertence a " + owner->id +
                    ", não ao SYSTEM nem aos Administradores: reinstale o agente ou apague a pasta");
}

Error WritePrivate(const std::string& path, std::string_view data) {
  // The cleaned folder: "a/./b/x" must not create or name "a/." or pass
  // through folders that ".." leaves.
  std::string dir = paths::dir(paths::kNative, path);
  if (auto err = EnsureDir(dir)) return err;

  std::string prefix = (dir.back() == kSep ? dir : dir + kSep) + "." + paths::base(paths::kNative, path) + ".tmp-";
  std::optional<platform::NewFile> file;
  std::string tmp;
  // A taken name is someone else's temporary file: pick another number.
  for (int attempt = 0; attempt < 100 && !file; attempt++) {
    tmp = prefix + randomSuffix();
    if (auto err = fault(WriteStep::kCreate, tmp)) return Wrap("não criou o arquivo temporário: %w", err);
    auto created = platform::NewFile::Create(tmp);
    if (created) {
      file.emplace(std::move(*created));
    } else if (!Is(created.error(), platform::ErrExist) || attempt == 99) {
      return Wrap("não criou o arquivo temporário: %w", created.error());
    }
  }

  // Held while the file is open, so that another writer's clean-up of
  // leftovers (below) never takes a live write.
  (void)file->Lock();

  // From here the temporary file goes away on every way out; after the
  // rename there is nothing left to remove.
  struct Cleanup {
    std::optional<platform::NewFile>& file;
    const std::string& tmp;
    ~Cleanup() {
      file.reset();  // closed before removal, which Windows needs
      (void)platform::RemoveFile(tmp);
    }
  } cleanup{file, tmp};

  Error err = fault(WriteStep::kRestrict, tmp);
  if (!err) err = file->RestrictToOwner();
  if (err) return Wrap("não restringiu " + tmp + ": %w", err);

  err = fault(WriteStep::kWrite, tmp);
  if (!err) err = file->Write(data);
  if (!err) err = fault(WriteStep::kSync, tmp);
  if (!err) err = file->Sync();
  if (!err) err = fault(WriteStep::kClose, tmp);
  // Close even after a hook failure so the handle state matches reality.
  Error closeErr = file->Close();
  if (!err) err = closeErr;
  if (err) return Wrap("não gravou " + tmp + ": %w", err);

  err = fault(WriteStep::kRename, path);
  if (!err) err = platform::RenameReplace(tmp, path);
  if (err) return Wrap("não trocou " + path + ": %w", err);

  // The new name only survives a power loss once the folder is on disk too.
  // The target is already replaced, so a failure here cannot be reported
  // as "nothing changed"; the data itself was synced above.
  (void)platform::SyncDir(dir);
  // Temporaries of writes that were killed before their rename may hold an
  // old key: they go now.
  platform::RemoveStaleTemporaries(dir, "." + paths::base(paths::kNative, path) + ".tmp-");
  return {};
}

namespace {

// Simple (one-to-one) upper-case mapping of one character, from the Unicode
// Character Database like the system's own for account names.
uint32_t upper(char32_t r) { return static_cast<uint32_t>(u_toupper(static_cast<UChar32>(r))); }

}  // namespace

void SetWriteFaultHookForTest(WriteFaultHook hook) {
  std::lock_guard lock(hookMutex());
  hookSlot() = std::move(hook);
}

std::string ServiceSID(std::string_view name) {
  std::u32string runes = ToUTF32(name);
  std::string utf16le;
  utf16le.reserve(runes.size() * 2);
  auto put = [&](uint32_t unit) {
    utf16le += static_cast<char>(unit & 0xFF);
    utf16le += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (char32_t r : runes) {
    uint32_t up = upper(r);
    if (up >= 0x10000) {
      up -= 0x10000;
      put(0xD800 + (up >> 10));
      put(0xDC00 + (up & 0x3FF));
    } else {
      put(up);
    }
  }
  std::string digest = Sha1(utf16le);
  std::string sid = "S-1-5-80";
  for (size_t i = 0; i < 5; i++) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) v |= static_cast<uint32_t>(static_cast<unsigned char>(digest[i * 4 + k])) << (8 * k);
    sid += "-" + std::to_string(v);
  }
  return sid;
}

}  // namespace durev::secfile
