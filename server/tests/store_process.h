// A store process of a test's own: the binary named by VOKT_STORE_BIN, started on a
// free loopback port with its data in a temporary folder (on the backend named by
// VOKT_STORE_BACKEND, else the store's default), stopped and removed when the object
// goes away. freeze()/thaw() stop and continue it, for tests of what
// callers see when the store stops answering.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_store {

using testing_process::freePort;

class StoreProcess {
 public:
  // Starts the store binary on a free port; false with `why` set on failure.
  bool start(const std::string& bin, std::string* why) {
    dir_ = testing_process::makeTempDir("vokt-dbtest-");
    if (dir_.empty()) {
      *why = "mkdtemp failed";
      return false;
    }
    // Run as root, the store's PostgreSQL runs as a user of its own, who must be able
    // to enter the folder.
    chmod(dir_.c_str(), 0711);
    port_ = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {bin, "-listen", listen, "-dir", dir_ + "/data"};
    if (const char* backend = std::getenv("VOKT_STORE_BACKEND"); backend && *backend) {
      args.insert(args.end(), {"-backend", backend});
    }
    pid_ = testing_process::spawn(args, dir_ + "/store.log");
    if (pid_ < 0) {
      *why = "cannot start " + bin;
      return false;
    }
    if (testing_process::waitAccepting(port_, std::chrono::seconds(20),
                                       std::chrono::milliseconds(50)))
      return true;
    *why = "store did not start listening on " + listen;
    return false;
  }

  // The store is asked to stop (it stops its PostgreSQL before it ends, which must be
  // done before the folder goes) and killed when it has not ended within 20 s.
  ~StoreProcess() {
    testing_process::stop(pid_, std::chrono::seconds(20));
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Stops the store and waits until all its threads have stopped: from then on it
  // accepts connections (the kernel does) but answers nothing.
  bool freeze() { return testing_process::freeze(pid_); }
  bool thaw() { return testing_process::thaw(pid_); }

  pid_t pid() const { return pid_; }
  std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace testing_store
