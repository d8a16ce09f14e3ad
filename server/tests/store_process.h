// A store process of a test's own: the binary named by VOKT_STORE_BIN, started on a
// free loopback port with its data in a temporary folder (on the backend named by
// VOKT_STORE_BACKEND, else the store's default), stopped and removed when the object
// goes away. freeze()/thaw() stop and continue it, for tests of what
// callers see when the store stops answering.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_store {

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

class StoreProcess {
 public:
  // Starts the store binary on a free port; false with `why` set on failure.
  bool start(const std::string& bin, std::string* why) {
    char tmpl[] = "/tmp/vokt-dbtest-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *why = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    // Run as root, the store's PostgreSQL runs as a user of its own, who must be able
    // to enter the folder.
    chmod(dir_.c_str(), 0711);
    port_ = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string data = dir_ + "/data";
    std::string log = dir_ + "/store.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {bin, "-listen", listen, "-dir", data};
    if (const char* backend = std::getenv("VOKT_STORE_BACKEND"); backend && *backend) {
      args.insert(args.end(), {"-backend", backend});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      *why = "cannot start " + bin;
      return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (accepts()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "store did not start listening on " + listen;
    return false;
  }

  // The store is asked to stop (it stops its PostgreSQL before it ends, which must be
  // done before the folder goes) and killed when it has not ended within 20 s.
  ~StoreProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Stops the store and waits until all its threads have stopped: from then on it
  // accepts connections (the kernel does) but answers nothing.
  bool freeze() {
    if (kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  bool thaw() {
    if (kill(pid_, SIGCONT) != 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WCONTINUED) == pid_ && WIFCONTINUED(status);
  }

  pid_t pid() const { return pid_; }
  std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

 private:
  bool accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace testing_store
