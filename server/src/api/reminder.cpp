#include "api/reminder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/stoppable_thread.h"
#include "database/records.h"
#include "handlers/notifications.h"
#include "models/codec.h"
#include "models/due_day.h"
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

// The cards due within [from, to], each once, in the order the store gives them;
// nullopt when a query failed or a card in the window does not decode: the lead
// time then reminds nobody.
std::optional<std::vector<Card>> dueCards(const database::Deadline& dl, const models::Time& from,
                                          const models::Time& to, DueLookup lookup) {
  if (!lookup.byDay || from.millis() < lookup.keyedFrom) {
    const auto found = Records<Card>().find(
        dl, where(&Card::DueDate, Document().add("$gte", from).add("$lte", to)));
    if (!found.ok()) return std::nullopt;
    return found.value;
  }
  // The days the window touches (two when it spans midnight), then the arrays.
  std::vector<models::DueDay> keys;
  for (int64_t d = models::dueDayOf(from.millis()); d <= models::dueDayOf(to.millis()); ++d) {
    keys.push_back(models::DueDay::day(d));
  }
  if (lookup.lists) keys.push_back(models::DueDay::list());

  const database::Collection cards = Records<Card>().collection();
  const char* dueKey = models::storeKey(&Card::DueDate);
  std::vector<Card> out;
  std::unordered_set<ObjectId> seen;
  for (const models::DueDay& key : keys) {
    Document filter;
    key.append(filter.get(), models::kDueDayKey);
    const auto found = cards.find(dl, filter);
    if (!found.ok()) return std::nullopt;
    for (const Document& doc : found.value) {
      // A card of the same day outside the window is not read, whatever it holds.
      bson_iter_t due;
      if (!bson_iter_init_find(&due, doc.get(), dueKey) ||
          !models::inDueWindow(&due, from.millis(), to.millis())) {
        continue;
      }
      Card card;
      if (!models::fromBson(doc.get(), card)) return std::nullopt;
      if (seen.insert(card.ID).second) out.push_back(std::move(card));
    }
  }
  return out;
}

// The cards of one due date that lack their key: the key, how many, and the first.
struct StaleDate {
  models::DueDay key;
  int64_t cards = 0;
  ObjectId first;
};

// Documents handed to each batch of the fill's read.
constexpr int64_t kFillBatch = 1000;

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
    thread_.start([this, interval] { loop(interval); });
  }

  void startShared(std::string holder, std::chrono::milliseconds interval) {
    thread_.start([this, holder = std::move(holder), interval] { sharedLoop(holder, interval); });
  }

  void stop() { thread_.stop(); }

 private:
  bool stopping() { return thread_.stopping(); }

  // A pass at once, then one at each multiple of the interval after the start; a
  // tick that passed during a pass is dropped, so passes never pile up.
  void loop(Clock::duration interval) {
    const Clock::time_point started = Clock::now();
    Clock::time_point next = started;
    DueLookup lookup{.byDay = false, .lists = false};
    while (!stopping()) {
      prepare(lookup);
      if (!stopping()) {
        runDueDateReminder(models::Time::now(), database::Deadline::seconds(kReminderPassSeconds),
                           lookup);
      }
      const Clock::time_point now = Clock::now();
      do {
        next += interval;
      } while (next <= now);
      thread_.waitUntil(next);
    }
  }

  // The pass of the slot the thread starts in, then that of each later slot at its
  // start by the wall clock, each where its lease is taken. A slot whose start
  // passed while a pass ran, or while the machine slept, is dropped.
  void sharedLoop(const std::string& holder, std::chrono::milliseconds interval) {
    models::Time slot = slotOf(models::Time::now(), interval);
    DueLookup lookup{.byDay = false, .lists = false};
    while (!stopping()) {
      prepare(lookup);
      const database::Deadline dl = database::Deadline::seconds(kReminderPassSeconds);
      if (!stopping() && takeReminderPass(slot, holder, dl)) {
        runDueDateReminder(models::Time::now(), dl, lookup);
      }
      const models::Time next = std::max(models::Time::fromMillis(slot.millis() + interval.count()),
                                         slotOf(models::Time::now(), interval));
      // The wall clock may be set while the thread waits: it waits again until the
      // slot has begun by it.
      while (!stopping()) {
        const int64_t left = next.millis() - models::Time::now().millis();
        if (left <= 0) break;
        thread_.waitFor(std::chrono::milliseconds(left));
      }
      slot = next.utc();
    }
  }

  // Until the cards' day keys have been filled in once, each pass first tries that.
  void prepare(DueLookup& lookup) {
    if (lookup.byDay) return;
    lookup = fillDueDays(database::Deadline::seconds(kFillSeconds), models::Time::now(),
                         [this] { return stopping(); });
  }

  base::StoppableThread thread_;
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
  runDueDateReminder(models::Time::now(), database::Deadline::seconds(kReminderPassSeconds),
                     DueLookup{.byDay = false, .lists = false});
}

DueLookup fillDueDays(const database::Deadline& dl, const models::Time& from,
                      const std::function<bool()>& stop) {
  const database::Collection cards = Records<Card>().collection();
  const char* dueKey = models::storeKey(&Card::DueDate);
  DueLookup out{.byDay = false, .lists = false, .keyedFrom = from.millis()};
  std::map<int64_t, StaleDate> dates;  // by due date, in milliseconds
  std::vector<Document> lists;         // {_id, due_date} of each array card lacking its key
  bool stopped = false;

  database::FindOptions opts;
  opts.projection = Document().add(dueKey, 1).add(models::kDueDayKey, 1);
  opts.batchSize = kFillBatch;
  const database::Status read =
      cards.scan(dl, Document().add(dueKey, Document().add("$gte", from)), opts,
                 [&](const database::Scanned& found) {
                   const bson_t* doc = found.doc;
                   if (stop && stop()) {
                     stopped = true;
                     return false;
                   }
                   bson_iter_t due, id, has;
                   if (!bson_iter_init_find(&due, doc, dueKey) ||
                       !bson_iter_init_find(&id, doc, "_id") || !BSON_ITER_HOLDS_OID(&id)) {
                     return true;
                   }
                   // A due_date no range of date-times matches needs no key; a stale key it
                   // carries only brings the card to a pass that then leaves it out.
                   const std::optional<models::DueDay> wanted = models::storedDueDay(&due);
                   if (!wanted) return true;
                   out.lists = out.lists || wanted->isList();
                   std::optional<models::DueDay> carried;
                   if (bson_iter_init_find(&has, doc, models::kDueDayKey))
                     carried = models::readDueDay(&has);
                   if (carried == wanted) return true;

                   ObjectId card;
                   std::memcpy(card.bytes.data(), bson_iter_oid(&id)->bytes, card.bytes.size());
                   if (wanted->isList()) {
                     Document filter = database::byId(card);
                     bson_append_iter(filter.get(), dueKey, -1, &due);
                     lists.push_back(std::move(filter));
                     return true;
                   }
                   auto [it, made] = dates.try_emplace(bson_iter_date_time(&due));
                   if (made) {
                     it->second.key = *wanted;
                     it->second.first = card;
                   }
                   ++it->second.cards;
                   return true;
                 });
  if (!read.ok() || stopped) return out;

  bool done = true;
  const std::string firstElement = std::string(dueKey) + ".0";
  for (const auto& [ms, stale] : dates) {
    if (stop && stop()) return out;
    Document fields;
    stale.key.append(fields.get(), models::kDueDayKey);
    const Document update = Document().add("$set", fields);
    const models::Time date = models::Time::fromMillis(ms);
    database::Result<database::Updated> r;
    if (stale.cards == 1) {
      r = cards.updateOne(dl, database::byId(stale.first).add(dueKey, date), update);
    } else {
      // The cards of that date that still have it and lack its key; not the arrays
      // that hold it, whose key is another.
      Document wrongKey;
      stale.key.append(wrongKey.get(), "$ne");
      r = cards.updateMany(dl,
                           Document()
                               .add(dueKey, date)
                               .add(firstElement, Document().add("$exists", false))
                               .add(models::kDueDayKey, wrongKey),
                           update);
    }
    done = done && r.ok();
  }
  for (const Document& filter : lists) {
    if (stop && stop()) return out;
    Document fields;
    models::DueDay::list().append(fields.get(), models::kDueDayKey);
    done = cards.updateOne(dl, filter, Document().add("$set", fields)).ok() && done;
  }
  out.byDay = done;
  return out;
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

void runDueDateReminder(const models::Time& now, const database::Deadline& dl, DueLookup lookup) {
  for (int days : kThresholds) {
    const models::Time due = now.addSeconds(days * kDaySeconds);
    // A query that fails, at its start or part way, reminds nobody for this lead time.
    const auto found = dueCards(dl, due.addSeconds(-kWindowHalfSeconds),
                                due.addSeconds(kWindowHalfSeconds), lookup);
    if (!found) continue;
    for (const Card& card : *found) remind(dl, now, card, days);
  }
}

}  // namespace api
