// fbclient.dll is loaded on first use, so the agent runs (and serves every
// other engine) on machines without the Firebird client.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "executor/errors.h"
#include "sql/firebird/fb_internal.h"

namespace durev::sql::firebird {
namespace {

using MasterFn = Firebird::IMaster*(ISC_EXPORT*)();

// The folder of the Firebird installation the administrator made, as its
// installer records it; empty when there is none.
std::wstring installedRoot() {
  const wchar_t* key = L"SOFTWARE\\Firebird Project\\Firebird Server\\Instances";
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"DefaultInstance", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return {};
  }
  std::wstring dir(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"DefaultInstance", RRF_RT_REG_SZ, nullptr, dir.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  dir.resize(size / sizeof(wchar_t));
  while (!dir.empty() && dir.back() == L'\0') dir.pop_back();
  if (!dir.empty() && dir.back() != L'\\') dir.push_back(L'\\');
  return dir;
}

// Only the agent's own folder, the system folder and the installation the
// registry names are searched: never the current folder or PATH, where
// someone else could have put a DLL of that name.
HMODULE loadClient() {
  HMODULE lib = ::LoadLibraryExW(L"fbclient.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (lib != nullptr) return lib;
  std::wstring root = installedRoot();
  if (root.empty() || root.front() == L'\\' || root.find(L':') != 1) return nullptr;  // a full local path only
  // Its own folder first for the libraries it brings along.
  return ::LoadLibraryExW((root + L"fbclient.dll").c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

Firebird::IMaster* loadMaster() {
  HMODULE lib = loadClient();
  if (lib == nullptr) return nullptr;
  // The library stays loaded for the process: the interfaces live in it.
  auto fn = reinterpret_cast<MasterFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "fb_get_master_interface")));
  return fn != nullptr ? fn() : nullptr;
}

}  // namespace

Firebird::IMaster* master() {
  static Firebird::IMaster* m = loadMaster();
  return m;
}

Error clientMissing() {
  return executor::newError(executor::kConnectFailed,
                            "cliente do Firebird não encontrado: instale o Firebird Client (fbclient.dll) de 64 bits "
                            "ou copie fbclient.dll para a pasta do agente",
                            false);
}

}  // namespace durev::sql::firebird
