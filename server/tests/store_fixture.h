// A test suite against a store of its own: one store process for the suite (the
// binary named by VOKT_STORE_BIN, see store_process.h) and a fresh database for
// each test, named by the public Suite::kDatabasePrefix. Without VOKT_STORE_BIN
// the tests are skipped.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "database/database.h"
#include "store_process.h"

namespace testing_store {

template <class Suite>
class StoreSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* bin = std::getenv("VOKT_STORE_BIN");
    if (bin && *bin) {
      store_ = new StoreProcess();
      up_ = store_->start(bin, &why_);
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  void SetUp() override {
    if (!store_) GTEST_SKIP() << "set VOKT_STORE_BIN to run the store tests";
    ASSERT_TRUE(up_) << why_;
    static std::atomic<int> counter{0};
    std::string db = std::string(Suite::kDatabasePrefix) + std::to_string(getpid()) + "_" +
                     std::to_string(counter++);
    database::Status st = database::connectTo(store_->uri(), db, dl());
    ASSERT_TRUE(st.ok()) << st.message();
  }

  static database::Deadline dl() { return database::Deadline::seconds(10); }

  static inline StoreProcess* store_ = nullptr;
  static inline bool up_ = false;
  static inline std::string why_;
};

}  // namespace testing_store
