/*
 * Runs an executable as a forked child whose environment is the current one merged with overrides,
 * with its output appended to two files, and tracks its end by polling waitpid without blocking.
 * The constructor builds every argv and envp buffer before fork, so the child only resets signals,
 * redirects descriptors and execs. running() reaps the child once and caches its exit code;
 * signal, wait and the destructor all go through it. Two helpers read a whole file and a process's
 * resident memory from /proc.
 */
#include "e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include "support/eventually.h"

extern char** environ;

namespace durev::e2e {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& outFile, const std::string& errFile) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Entries without '=' are skipped, and a later duplicate name overwrites an earlier one.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty override removes the variable, so a variable can never be passed with an empty
    // value.
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into envStrings and args, which stay alive through execve because the
  // child never leaves this scope.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  // O_CLOEXEC closes these copies at exec, but dup2 clears that flag on descriptors 1 and 2, so
  // only the redirected copies survive.
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A fresh signal state: the test runner may block or ignore signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // For example, a child killed by SIGKILL (9) is recorded as 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // If waitpid fails (-1), this reports not running but leaves status_ empty, so wait returns
  // nullopt.
  return r == 0;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!support::eventually([this] { return !running(); }, timeout)) return std::nullopt;
  return status_;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // For a line like "VmRSS:     1234 kB", strtol skips the spaces and stops at " kB", giving
    // 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace durev::e2e
