#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/secfile_platform.h"
#include "platform/windows/handle_internal.h"
#include "platform/windows/text_internal.h"

namespace durev::platform {
namespace {

std::string programData() {
  const char* v = std::getenv("ProgramData");
  if (v == nullptr || *v == '\0') return "C:\\ProgramData";
  std::string base(v);
  while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base;
}

}  // namespace

// The service manager starts every service process itself, so a service's
// parent is services.exe; a console, a scheduled task or another program
// never has that parent. (The session is no test: Windows runs services in
// session 0, but Wine runs them in the user's session.) services.exe lives
// from boot to shutdown, so a parent id that names it cannot be a reused id
// of some other, ended parent.
Result<bool> IsServiceStart() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    snap.release();
    return SysError("CreateToolhelp32Snapshot", "", e);
  }
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return Error::New("processo atual fora da lista de processos");
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID != parent) continue;
    return ::_wcsicmp(entry.szExeFile, L"services.exe") == 0;
  }
  return false;
}

// Winsock must be started before the first name lookup or socket; the
// count it keeps is never given back, the process ends it.
void PrepareProcess() {
  WSADATA data;
  (void)::WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows at the first socket call
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(static_cast<HLOCAL>(wide));
  return args;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return SysError("GetModuleFileName", "", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() >= 32768) return SysError("GetModuleFileName", "", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

int64_t ProcessID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

std::string HostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

std::string OSName() { return "windows"; }

std::string ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "386";
#endif
}

std::string DefaultConfigFile() { return programData() + "\\ZirodAgent\\config.yaml"; }
std::string DefaultDataDir() { return programData() + "\\ZirodAgent\\data"; }

}  // namespace durev::platform
