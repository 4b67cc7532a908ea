// The console's control events arrive on a thread the system starts for
// them. Ctrl+C and Ctrl+Break are taken (the run stops in its own time);
// close, logoff and shutdown end the process once the handler returns, so
// the handler holds it until the run has ended, within the few seconds the
// system allows.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/console_stop.h"
#include "platform/secfile_platform.h"

namespace durev::platform {

struct ConsoleStop::State {
  Canceller cancel;
  bool ended = false;
};

namespace {

std::mutex gMu;
std::condition_variable gEnded;
ConsoleStop::State* gState = nullptr;  // the one in force, under gMu

constexpr auto kCloseWait = std::chrono::milliseconds(4500);

BOOL WINAPI onControl(DWORD event) {
  std::unique_lock lk(gMu);
  if (gState == nullptr) return FALSE;
  gState->cancel();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return TRUE;
    default: gEnded.wait_for(lk, kCloseWait, [] { return gState == nullptr || gState->ended; }); return TRUE;
  }
}

}  // namespace

ConsoleStop::ConsoleStop() : s_(std::make_unique<State>()) {}

ConsoleStop::~ConsoleStop() {
  std::lock_guard lk(gMu);
  if (gState != s_.get()) return;
  (void)::SetConsoleCtrlHandler(onControl, FALSE);  // a handler left in place finds gState empty
  gState->ended = true;
  gState = nullptr;
  gEnded.notify_all();
}

Error ConsoleStop::start(Canceller cancel) {
  std::lock_guard lk(gMu);
  if (gState != nullptr) return Error::New("outra espera de parada já está ativa");
  s_->cancel = std::move(cancel);
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) return SysError("SetConsoleCtrlHandler", "", ::GetLastError());
  gState = s_.get();
  return {};
}

}  // namespace durev::platform
