// Role names read flags as bits, permission checks read them as ranks.
#include "handlers/roles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace handlers {
namespace {

// One row of the table below: a stored value, the name expected for it and the expected results of
// the three checks. They are listed apart because they can disagree: 16 has none of the four low
// bits and is named Viewer, yet it passes each check since 16 >= 8.
struct FlagCase {
  int64_t flags;
  std::string_view name;
  bool editor, admin, owner;
};

TEST(Roles, ConstantsAreTheFourPowersOfTwo) {
  EXPECT_EQ(RoleViewer, 1);
  EXPECT_EQ(RoleEditor, 2);
  EXPECT_EQ(RoleAdmin, 4);
  EXPECT_EQ(RoleOwner, 8);
}

TEST(Roles, NamesAndChecksOfStoredValues) {
  // The highest of the four bits decides the name, so 12 (8 + 4) is Owner. Negative values go by
  // their two's complement bits: -12 ends in 0100 and is Admin, but as a number it is below each
  // rank and fails the checks.
  const FlagCase cases[] = {
      {0, "Viewer", false, false, false},   {1, "Viewer", false, false, false},
      {2, "Editor", true, false, false},    {3, "Editor", true, false, false},
      {4, "Admin", true, true, false},      {5, "Admin", true, true, false},
      {6, "Admin", true, true, false},      {7, "Admin", true, true, false},
      {8, "Owner", true, true, true},       {12, "Owner", true, true, true},
      {15, "Owner", true, true, true},      {16, "Viewer", true, true, true},
      {18, "Editor", true, true, true},     {-1, "Owner", false, false, false},
      {-8, "Owner", false, false, false},   {-12, "Admin", false, false, false},
      {-14, "Editor", false, false, false}, {-16, "Viewer", false, false, false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(roleName(c.flags), c.name);
    EXPECT_EQ(hasPermission(c.flags, RoleEditor), c.editor);
    EXPECT_EQ(hasPermission(c.flags, RoleAdmin), c.admin);
    EXPECT_EQ(hasPermission(c.flags, RoleOwner), c.owner);
  }
}

TEST(Roles, PermissionIsASignedComparison) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(hasPermission(kMax, RoleOwner));
  // An unsigned comparison would take the sign bit for a huge rank and let this value pass.
  EXPECT_FALSE(hasPermission(kMin, RoleViewer));
  // Equal values pass, so the bound is inclusive even below zero.
  EXPECT_TRUE(hasPermission(-3, -3));
  EXPECT_TRUE(hasPermission(0, 0));
  EXPECT_FALSE(hasPermission(-1, 0));
  EXPECT_EQ(roleName(kMin), "Viewer");  // no low bit set
  EXPECT_EQ(roleName(kMax), "Owner");
}

TEST(Roles, RoleChangeAnswerHasSortedKeys) {
  // The id is parsed from mixed case and written back in lower case.
  const auto id = *models::ObjectId::parse("0123456789abcdefABCDEF01");
  EXPECT_EQ(roleChangeAnswer(id, -3),
            R"({"role_flags":-3,"role_name":"Owner","user_id":"0123456789abcdefabcdef01"})");
}

}  // namespace
}  // namespace handlers
