// What the tests' own server processes (the store, the broker) have in common: a
// free loopback port, the wait until a process accepts on it, a temporary folder,
// starting a binary with its output in a log, and stopping, freezing and
// continuing it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_process {

// A loopback port nothing listens on now (-1 when none could be had).
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:port now.
inline bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Whether 127.0.0.1:port accepts within `limit`, looking again every `step`.
inline bool waitAccepting(int port, std::chrono::milliseconds limit,
                          std::chrono::milliseconds step) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

// A new empty folder /tmp/<prefix>XXXXXX; empty when none could be made.
inline std::string makeTempDir(const std::string& prefix) {
  std::string path = "/tmp/" + prefix + "XXXXXX";
  return mkdtemp(path.data()) ? path : std::string();
}

// Starts args[0] (looked up in PATH when it has no slash) with the arguments after it,
// its output and errors into the file `log` (created anew) when one is named; the
// process id, or -1 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log = "") {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Asks pid to stop (continuing it first, should it be frozen) and kills it when it has
// not ended within `limit`; waits for it either way.
inline void stop(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends pid at once, as a crash would, and waits for it.
inline void crash(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Stops pid and waits until all its threads have stopped: from then on its listening
// socket still accepts connections (the kernel does) but nothing is answered.
inline bool freeze(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Continues a frozen pid.
inline bool thaw(pid_t pid) {
  if (kill(pid, SIGCONT) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, WCONTINUED) == pid && WIFCONTINUED(status);
}

}  // namespace testing_process
