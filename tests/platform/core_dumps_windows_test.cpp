#include <windows.h>

#include <gtest/gtest.h>

#include "platform/core_dumps.h"

namespace durev::platform {
namespace {

// Without the fault dialog and the critical-error box, Windows Error
// Reporting has no crash of this process to dump.
TEST(DisableCoreDumps, ErrorModeKeepsTheCrashDialogAndItsDumpAway) {
  const UINT before = ::SetErrorMode(0);
  ASSERT_EQ(::GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX), 0u);
  ASSERT_FALSE(DisableCoreDumps());
  const UINT mode = ::GetErrorMode();
  EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, static_cast<UINT>(SEM_NOGPFAULTERRORBOX));
  EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, static_cast<UINT>(SEM_FAILCRITICALERRORS));
  // Other flags set before are kept.
  ::SetErrorMode(SEM_NOOPENFILEERRORBOX);
  ASSERT_FALSE(DisableCoreDumps());
  EXPECT_EQ(::GetErrorMode() & SEM_NOOPENFILEERRORBOX, static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
  ::SetErrorMode(before);
}

}  // namespace
}  // namespace durev::platform
