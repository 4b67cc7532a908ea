/*
 * Runs a program to completion within a time limit and returns its exit code and its output,
 * capped in size. RunCommand quotes the arguments into one command line and starts the child with
 * stdin on NUL and stdout and stderr both on the write end of a private pipe. It drops its own
 * copy of that end so the pipe breaks once every holder of it has exited. Overlapped reads with a
 * deadline drain the pipe, then the child is waited on for the time left. On a timeout or read
 * failure the child is killed and waited for before returning.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/process.h"
#include "platform/secfile_platform.h"
#include "platform/windows/handle_internal.h"
#include "platform/windows/text_internal.h"

namespace durev::platform {
namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a space, a tab or a quote (or is empty), with the
// backslashes before a quote doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // Plain arguments go in as they are; an empty one needs quotes to survive at all.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
    // "a\\\"b".
    if (c == L'"') slashes = slashes * 2 + 1;
    // Backslashes not before a quote are kept at their own count.
    line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// An anonymous pipe cannot be read with a deadline: the read end is a named
// pipe opened for overlapped reads, the write end is inherited by the child.
Error makePipe(const std::string& program, Handle& readEnd, Handle& writeEnd) {
  // Process id, a per-process serial and the tick count make up the name; FIRST_PIPE_INSTANCE
  // makes creation fail rather than join a pipe that already has it.
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\durev-iziru-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  // One instance, inbound only, with a 64 KiB input buffer; remote clients are refused.
  HANDLE r =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) return SysError("pipe", program, ::GetLastError());
  readEnd.reset(r);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Only this end is inheritable, and the single instance lets no second opener connect.
  HANDLE w = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (w == INVALID_HANDLE_VALUE) return SysError("pipe", program, ::GetLastError());
  writeEnd.reset(w);
  return {};
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 size_t maxOutput) {
  // An empty argv names no program to look up.
  if (argv.empty()) return Error::New("nenhum programa para executar");
  Handle readEnd;
  Handle writeEnd;
  if (auto err = makePipe(argv[0], readEnd, writeEnd)) return err;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // With stdin on NUL, a child that reads input sees end-of-file at once instead of waiting.
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    nul.release();
    return SysError("open", "NUL", e);
  }

  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = writeEnd.get();
  si.hStdError = writeEnd.get();
  PROCESS_INFORMATION pi{};
  // The program is looked up on PATH by CreateProcess from the first word.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return SysError("executar", argv[0], ::GetLastError());
  // Owned from here, so both handles close on every return.
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Dropping the parent's copy of the write end lets ReadFile see ERROR_BROKEN_PIPE once the
  // child's copies close; kept open, the read would wait until the deadline.
  writeEnd.reset();
  nul.reset();

  // Waiting after TerminateProcess means the child has ended before any error return.
  auto kill = [&] {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  };
  // A manual-reset event, reset before each read, tells the wait when the overlapped read
  // completes.
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    DWORD e = ::GetLastError();
    kill();
    return SysError("CreateEvent", argv[0], e);
  }

  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // A fresh OVERLAPPED for each read; when ReadFile finishes at once, got is already set.
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD got = 0;
    if (!::ReadFile(readEnd.get(), buf, sizeof buf, &got, &ov)) {
      DWORD e = ::GetLastError();
      // A broken pipe means every writer has closed, so all output has been read.
      if (e == ERROR_BROKEN_PIPE) break;
      if (e != ERROR_IO_PENDING) {
        kill();
        return SysError("read", argv[0], e);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      // The wait lasts only as long as the deadline allows, zero when it is past; on timeout the
      // pending read is cancelled and waited for before the buffer and OVERLAPPED leave scope.
      if (::WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
        ::CancelIoEx(readEnd.get(), &ov);
        ::GetOverlappedResult(readEnd.get(), &ov, &got, TRUE);
        kill();
        // The limit is shown in whole seconds, so 1500 ms reads as 1 s.
        return Error::New(argv[0] + ": não terminou em " + std::to_string(limit.count() / 1000) + " s");
      }
      if (!::GetOverlappedResult(readEnd.get(), &ov, &got, FALSE)) {
        e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) break;
        kill();
        return SysError("read", argv[0], e);
      }
    }
    // Output past maxOutput is read and dropped so the child never blocks on a full pipe: with
    // maxOutput 10 and 6 bytes held, 4 more are kept.
    size_t room = maxOutput - std::min(maxOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  // A closed pipe does not prove the process ended, so the rest of the limit is spent waiting for
  // it.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(process.get(), left.count() > 0 ? static_cast<DWORD>(left.count()) : 0) != WAIT_OBJECT_0) {
    kill();
    return Error::New(argv[0] + ": não terminou em " + std::to_string(limit.count() / 1000) + " s");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace durev::platform
