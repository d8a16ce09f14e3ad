// One reminder pass against a seeded store, timed: by the range of due_date (what
// a pass does until the cards' day keys are filled in, and what every pass did
// before there were keys), the fill of the keys at start-up (the first one after
// an upgrade, with every card lacking its key, and the next one, with nothing to
// change), and by the day keys. The reminders made are removed after each pass,
// so both passes make the same ones; their counts are printed to show it.
//
// Usage: reminder_pass URI DB PASS_UNIX_SECONDS
// Prints one line: range_ms=... range_made=... fill_ms=... refill_ms=... day_ms=...
// day_made=... (a pass's figures are those of a pass that ran out of its 30 seconds
// when it reminded nobody).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "api/reminder.h"
#include "database/database.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int64_t reminders() {
  const auto n = database::GetCollection("notifications")
                     .countDocuments(database::Deadline::seconds(60),
                                     database::Document().add("type", "due_soon"));
  return n.ok() ? n.value : -1;
}

void forget() {
  database::GetCollection("notifications")
      .deleteMany(database::Deadline::seconds(60), database::Document().add("type", "due_soon"));
}

// One pass by that lookup, its time in ms and the reminders it made.
std::pair<double, int64_t> pass(const models::Time& at, api::DueLookup lookup) {
  forget();
  const auto t0 = std::chrono::steady_clock::now();
  api::runDueDateReminder(at, database::Deadline::seconds(api::kReminderPassSeconds), lookup);
  const double ms = msSince(t0);
  return {ms, reminders()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: reminder_pass URI DB PASS_UNIX_SECONDS\n");
    return 2;
  }
  const database::Status st =
      database::connectTo(argv[1], argv[2], database::Deadline::seconds(10));
  if (!st.ok()) {
    std::fprintf(stderr, "reminder_pass: %s\n", st.message().c_str());
    return 1;
  }
  const models::Time at = models::Time::fromUnix(std::atoll(argv[3]));
  const auto [rangeMs, rangeMade] = pass(at, api::DueLookup{.byDay = false, .lists = false});

  auto t0 = std::chrono::steady_clock::now();
  const api::DueLookup filled =
      api::fillDueDays(database::Deadline::seconds(api::kFillSeconds), at);
  const double fillMs = msSince(t0);
  t0 = std::chrono::steady_clock::now();
  const api::DueLookup again = api::fillDueDays(database::Deadline::seconds(api::kFillSeconds), at);
  const double refillMs = msSince(t0);
  if (!filled.byDay || !again.byDay) std::fprintf(stderr, "reminder_pass: a fill failed\n");

  const auto [dayMs, dayMade] = pass(at, again);
  std::printf(
      "range_ms=%.1f range_made=%lld fill_ms=%.1f refill_ms=%.1f day_ms=%.1f day_made=%lld\n",
      rangeMs, static_cast<long long>(rangeMade), fillMs, refillMs, dayMs,
      static_cast<long long>(dayMade));
  database::Disconnect();
  return 0;
}
