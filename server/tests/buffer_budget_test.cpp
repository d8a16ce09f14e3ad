// The budget for what slow peers make the server hold: who is shed when it runs
// over, and what a release gives back.
#include "web/buffer_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> shedOrder;

class Named final : public web::BufferBudget::Holder {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  void shed() override { shedOrder.push_back(name_); }

 private:
  std::string name_;
};

TEST(BufferBudget, OverTheLimitShedsWhoMovedLeastRecentlyFirst) {
  shedOrder.clear();
  web::BufferBudget budget(100);
  Named a("a"), b("b"), c("c"), d("d");
  budget.hold(a, 30, /*now=*/3);
  budget.hold(b, 30, 1);  // b has waited longest
  budget.hold(c, 30, 2);
  EXPECT_EQ(budget.held(), 90u);
  EXPECT_TRUE(shedOrder.empty());
  // d's 20 bytes are 10 too many: b goes, which is enough.
  budget.hold(d, 20, 4);
  EXPECT_EQ(shedOrder, std::vector<std::string>{"b"});
  EXPECT_EQ(budget.held(), 80u);
  budget.hold(c, 45, 5);  // c moves on, within the limit
  EXPECT_EQ(budget.held(), 95u);
  // a grows past it: of the others, d moved least recently.
  budget.hold(a, 50, 6);
  EXPECT_EQ(shedOrder, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(budget.held(), 95u);
  // A holder being shed holds nothing more meanwhile, and its release counts once.
  budget.hold(b, 1000, 7);
  EXPECT_EQ(budget.held(), 95u);
  budget.release(b);
  budget.release(d);
  EXPECT_EQ(budget.held(), 95u);
  budget.release(a);
  EXPECT_EQ(budget.held(), 45u);
  budget.release(c);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BufferBudget, TheCallerIsNeverShedByItsOwnHold) {
  shedOrder.clear();
  web::BufferBudget budget(100);
  Named big("big"), small("small");
  budget.hold(big, 500, 1);  // over the limit alone
  EXPECT_TRUE(shedOrder.empty());
  EXPECT_EQ(budget.held(), 500u);
  budget.hold(small, 10, 2);  // now the others are shed: big moved least recently
  EXPECT_EQ(shedOrder, std::vector<std::string>{"big"});
  EXPECT_EQ(budget.held(), 10u);
}

TEST(BufferBudget, AReleasedHolderMayHoldAgain) {
  shedOrder.clear();
  web::BufferBudget budget(100);
  Named a("a"), b("b");
  budget.hold(a, 80, 1);
  budget.release(a);
  budget.release(a);  // a second release changes nothing
  budget.hold(b, 80, 2);
  EXPECT_TRUE(shedOrder.empty());
  budget.hold(a, 30, 3);
  EXPECT_EQ(shedOrder, std::vector<std::string>{"b"});
  budget.release(b);
  budget.hold(b, 10, 4);  // after its release a shed holder is an ordinary one again
  EXPECT_EQ(budget.held(), 40u);
  EXPECT_EQ(shedOrder.size(), 1u);
  budget.release(a);
  budget.release(b);
}

}  // namespace
