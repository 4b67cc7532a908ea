/*
 * Runs a program as a child process with its three standard streams on pipes, writes all of the
 * input, reads both outputs until each reaches end of file, then waits for the exit status.
 * Failing to create the pipes or the child throws, and a failed exec shows up as exit code 127.
 */
#include "support/process/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace durev::testsupport {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies on 0, 1 and 2 do
  // not carry the flag, so those survive exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // This runs in the child only, so the caller's environment is left unchanged.
    for (const auto& [k, v] : env) {
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's ends so its reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    (void)!write(in[1], input.data(), input.size());
  }
  // Closing the write end gives the child end of file on standard input.
  close(in[1]);
  ProcessResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // A failed poll, such as one interrupted by a signal, is retried.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A stream is dropped at end of file or on a read error; poll ignores the negative fd put in
      // its place.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace durev::testsupport
