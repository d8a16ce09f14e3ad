// A broker process of a test's own: Debian's redis-server on a free loopback port,
// without persistence, its folder temporary. kill() ends it as a crash would,
// start() brings it back on the same port (empty), freeze()/thaw() stop and
// continue it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_broker {

class RedisProcess {
 public:
  RedisProcess()
      : port_(testing_process::freePort()), dir_(testing_process::makeTempDir("vokt-redistest-")) {}
  ~RedisProcess() {
    kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts it, with requirepass when a password is given; whether it listens
  // within 10 seconds.
  bool start(const std::string& password = "") {
    std::vector<std::string> args = {
        "redis-server", "--port",    std::to_string(port_), "--bind", "127.0.0.1",
        "--save",       "",          "--appendonly",        "no",     "--dir",
        dir_,           "--logfile", dir_ + "/redis.log"};
    if (!password.empty()) {
      args.push_back("--requirepass");
      args.push_back(password);
    }
    pid_ = testing_process::spawn(args);
    return pid_ > 0 && testing_process::waitAccepting(port_, std::chrono::seconds(10),
                                                      std::chrono::milliseconds(20));
  }

  void kill() {
    testing_process::crash(pid_);
    pid_ = -1;
  }
  bool freeze() { return testing_process::freeze(pid_); }
  bool thaw() { return testing_process::thaw(pid_); }

  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string dir_;
};

}  // namespace testing_broker
