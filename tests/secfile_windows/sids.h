/*
 * Renders account SIDs as text for the file protection tests: a fixed service SID, any SID given
 * by pointer, and the SID of the user running the process.
 */
#pragma once
// Account SIDs as text, for the Windows file protection tests.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/wide_text.h"

namespace durev::secfile::testsids {

// NT SERVICE\durev-iziru, computed outside this code.
inline constexpr const char* kServiceSid = "S-1-5-80-32105607-1767082146-1435016751-2751854736-1519829478";

inline std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  // On failure this returns a placeholder that no SID text resembles; on success the
  // system-allocated text is freed once it has been narrowed.
  if (!::ConvertSidToStringSidW(sid, &text)) return "<sid?>";
  std::string out = platform::narrow(text);
  ::LocalFree(text);
  return out;
}

inline std::string currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "<token?>";
  // A first call with no buffer only reports the needed size; if that size is zero or the second
  // call fails, the result stays the placeholder.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::string out = "<token?>";
  if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  ::CloseHandle(token);
  return out;
}

}  // namespace durev::secfile::testsids
