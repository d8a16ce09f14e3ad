#include "api/reminder.h"

#include <fmt/format.h>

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

// The reminder thread and what stops it.
class Reminder {
 public:
  void start(Clock::duration interval) {
    std::lock_guard control(control_);
    if (thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = false;
    }
    thread_ = std::thread([this, interval] { loop(interval); });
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

void stopDueDateReminder() {
  reminder().stop();
}

void runDueDateReminder() {
  runDueDateReminder(models::Time::now(), database::Deadline::seconds(kReminderPassSeconds));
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
