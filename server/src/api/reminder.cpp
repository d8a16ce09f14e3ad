#include "api/reminder.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/records.h"
#include "handlers/notifications.h"
#include "models/records.h"

namespace api {

using database::Document;
using database::Records;
using database::where;
using models::Card;
using models::Notification;
using models::ObjectId;
using models::User;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDueSoon = "due_soon";
// The lead times in days, in the order the pass handles them.
constexpr int kThresholds[] = {1, 3};
constexpr int64_t kDaySeconds = 24 * 60 * 60;
constexpr int64_t kWindowHalfSeconds = 30 * 60;
// A reminder of a card holds back the same reminder for this long.
constexpr int64_t kRepeatSeconds = kDaySeconds;

// Whether the user has a reminder of the card made at or after since. A failed
// count counts as none.
bool remindedSince(const database::Deadline& dl, const ObjectId& user, const ObjectId& card,
                   const models::Time& since) {
  const auto n = Records<Notification>().count(
      dl, where(&Notification::UserID, user)
              .add(&Notification::Type, kDueSoon)
              .add(&Notification::CardID, card)
              .add(&Notification::CreatedAt, Document().add("$gte", since)));
  return n.ok() && n.value > 0;
}

void remind(const database::Deadline& dl, const models::Time& now, const Card& card, int days) {
  if (!card.Assignees) return;
  for (const std::string& email : *card.Assignees) {
    const auto user = Records<User>().findOne(dl, where(&User::Email, email));
    if (!user.ok()) continue;
    if (remindedSince(dl, user.value.ID, card.ID, now.addSeconds(-kRepeatSeconds))) continue;

    // Made at the pass's time, the time the repeat check above measures from.
    handlers::createNotification(dl, user.value.ID, kDueSoon,
                                 fmt::format("Task \"{}\" is due in {} day(s)", card.Title, days),
                                 card.ProjectID, card.ID, now);
  }
}

// The leases of slots older than this are removed by the winner of a later one.
constexpr int64_t kLeaseKeptSeconds = 2 * kDaySeconds;

// The start of the slot of `interval` that holds t.
models::Time slotOf(const models::Time& t, std::chrono::milliseconds interval) {
  const int64_t ms = t.millis(), n = interval.count();
  return models::Time::fromMillis(ms - ((ms % n) + n) % n).utc();
}

// The reminder thread and what stops it.
class Reminder {
 public:
  void start(Clock::duration interval) {
    launch([this, interval] { loop(interval); });
  }

  void startShared(std::string holder, std::chrono::milliseconds interval) {
    launch([this, holder = std::move(holder), interval] { sharedLoop(holder, interval); });
  }

  template <class F>
  void launch(F body) {
    std::lock_guard control(control_);
    if (thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = false;
    }
    thread_ = std::thread(std::move(body));
  }

  void stop() {
    std::lock_guard control(control_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // A pass at once, then one at each multiple of the interval after the start; a
  // tick that passed during a pass is dropped, so passes never pile up.
  void loop(Clock::duration interval) {
    const Clock::time_point started = Clock::now();
    Clock::time_point next = started;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      runDueDateReminder();
      lock.lock();
      const Clock::time_point now = Clock::now();
      do {
        next += interval;
      } while (next <= now);
      wake_.wait_until(lock, next, [this] { return stopping_; });
    }
  }

  // The pass of the slot the thread starts in, then that of each later slot at its
  // start by the wall clock, each where its lease is taken. A slot whose start
  // passed while a pass ran, or while the machine slept, is dropped.
  void sharedLoop(const std::string& holder, std::chrono::milliseconds interval) {
    models::Time slot = slotOf(models::Time::now(), interval);
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      const database::Deadline dl = database::Deadline::seconds(kReminderPassSeconds);
      if (takeReminderPass(slot, holder, dl)) runDueDateReminder(models::Time::now(), dl);
      lock.lock();
      const models::Time next = std::max(models::Time::fromMillis(slot.millis() + interval.count()),
                                         slotOf(models::Time::now(), interval));
      // The wall clock may be set while the thread waits: it waits again until the
      // slot has begun by it.
      while (!stopping_) {
        const int64_t left = next.millis() - models::Time::now().millis();
        if (left <= 0) break;
        wake_.wait_for(lock, std::chrono::milliseconds(left), [this] { return stopping_; });
      }
      slot = next.utc();
    }
  }

  std::mutex control_;  // start and stop, one at a time
  std::mutex mu_;       // stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Never destroyed: the thread ends only by stopDueDateReminder(), never by the
// destruction of statics at exit while a pass may still use the store handles.
Reminder& reminder() {
  static Reminder* r = new Reminder();
  return *r;
}

}  // namespace

void startDueDateReminder(Clock::duration interval) {
  reminder().start(interval);
}

void startSharedDueDateReminder(const std::string& holder, std::chrono::milliseconds interval) {
  reminder().startShared(holder, interval);
}

void stopDueDateReminder() {
  reminder().stop();
}

void runDueDateReminder() {
  runDueDateReminder(models::Time::now(), database::Deadline::seconds(kReminderPassSeconds));
}

bool takeReminderPass(const models::Time& slot, const std::string& holder,
                      const database::Deadline& dl) {
  const database::Collection passes = database::GetCollection(kReminderPasses);
  const database::Status taken = passes.insertOne(
      dl, Document().add("_id", slot).add("holder", holder).add("taken_at", models::Time::now()));
  if (!taken.ok()) return false;
  // Old leases only take room; a removal that fails is made by a later winner.
  passes.deleteMany(
      dl, Document().add("_id", Document().add("$lt", slot.addSeconds(-kLeaseKeptSeconds))));
  return true;
}

void runDueDateReminder(const models::Time& now, const database::Deadline& dl) {
  const Records<Card> cards;
  for (int days : kThresholds) {
    const models::Time due = now.addSeconds(days * kDaySeconds);
    const Document window = Document()
                                .add("$gte", due.addSeconds(-kWindowHalfSeconds))
                                .add("$lte", due.addSeconds(kWindowHalfSeconds));
    // A query that fails, at its start or part way, reminds nobody for this lead time.
    const auto found = cards.find(dl, where(&Card::DueDate, window));
    if (!found.ok()) continue;
    for (const Card& card : found.value) remind(dl, now, card, days);
  }
}

}  // namespace api
