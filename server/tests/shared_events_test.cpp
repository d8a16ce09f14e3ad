// The live events as they travel between processes: every field comes back as it
// went, whatever bytes the data holds, and a message that is not one whole event
// is refused.
#include "handlers/shared_events.h"

#include <gtest/gtest.h>

#include <string>

#include "broker/wire.h"

namespace {

using handlers::eventMessage;
using handlers::readEventMessage;
using handlers::live::Access;
using handlers::live::Event;
using handlers::live::Kind;
using models::ObjectId;

TEST(SharedEvents, EveryFieldComesBackAsItWent) {
  Event e;
  e.kind = Kind::kAccessChanged;
  e.access = Access::kMembershipEnded;
  e.project = ObjectId::generate();
  e.team = ObjectId::generate();
  e.user = ObjectId::generate();
  e.actor = ObjectId::generate();
  // The explicit length keeps the bytes after the embedded zero; without it the string would end
  // there, at 18 bytes. "3:4," resembles the length prefixes of the wire format, so a reader that
  // searched for separators instead of counting bytes would split the data wrongly.
  e.data = std::string("{\"title\":\"3:4,\xc3\xa9\"}\0tail", 24);
  std::string process;
  Event back;
  ASSERT_TRUE(readEventMessage(eventMessage("proc-1", e), process, back));
  EXPECT_EQ(process, "proc-1");
  EXPECT_EQ(back.kind, e.kind);
  EXPECT_EQ(back.access, e.access);
  EXPECT_EQ(back.project, e.project);
  EXPECT_EQ(back.team, e.team);
  EXPECT_EQ(back.user, e.user);
  EXPECT_EQ(back.actor, e.actor);
  EXPECT_EQ(back.data, e.data);

  // Zero ids (no team, no user) and empty data too.
  Event plain;
  plain.kind = Kind::kProjectDeleted;
  // back still holds the ids and data of the first event, so the checks below also prove that
  // reading overwrites them with zero and empty values.
  ASSERT_TRUE(readEventMessage(eventMessage("p", plain), process, back));
  EXPECT_EQ(back.kind, Kind::kProjectDeleted);
  EXPECT_TRUE(back.team.isZero() && back.user.isZero() && back.data.empty());
}

TEST(SharedEvents, RefusesWhatIsNotOneWholeEvent) {
  Event e;
  e.kind = Kind::kCardMoved;
  e.data = "{}";
  const std::string good = eventMessage("p", e);
  // Builds the nine fields by hand, one id filling all four id places, so that a single bad value
  // can sit in an otherwise whole message.
  auto with = [](std::string kind, std::string access, std::string id) {
    std::string m;
    for (const std::string& f :
         {std::string("E"), std::string("p"), kind, access, id, id, id, id, std::string("{}")}) {
      broker::appendField(m, f);
    }
    return m;
  };
  const std::string id = ObjectId::generate().hex();
  // The control: the same builder with valid values is accepted, so a refusal below comes from the
  // value changed and not from the layout.
  ASSERT_TRUE([&] {
    std::string p;
    Event out;
    return readEventMessage(with("6", "0", id), p, out) && out.kind == Kind::kCardMoved;
  }());
  // Fields are written as length, colon, bytes. Cutting the last byte leaves the final "2:{}" one
  // byte short of its stated length, while "1:x" is a well-formed field too many.
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"bytes after it", good + "1:x"},
      {"two events", good + good},
      {"a room's frame", "1:F1:p1:11:a2:{}"},
      {"kind past the last", with("11", "0", id)},
      {"kind not a number", with("x", "0", id)},
      {"kind negative", with("-1", "0", id)},
      {"access past the last", with("0", "2", id)},
      {"id too short", with("0", "0", id.substr(1))},
      {"id not hexadecimal", with("0", "0", std::string(24, 'g'))},
  };
  for (const Case& c : cases) {
    std::string process;
    Event out;
    EXPECT_FALSE(readEventMessage(c.message, process, out)) << c.name;
  }
}

}  // namespace
