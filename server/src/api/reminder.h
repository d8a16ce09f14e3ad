// The due-date reminder: a background thread that reminds card assignees one and
// three days before a card is due.
//
// startDueDateReminder() starts the thread, which runs a pass at once and then one
// every hour; it returns at once. Passes run one after the other on that thread
// and never on the threads that serve requests. stopDueDateReminder() wakes the
// thread, waits for a pass in progress to end, and joins it.
//
// A pass looks, for each lead time of 1 and then 3 days, for the cards due within
// 30 minutes (both ends included) of the pass time plus the lead time, and gives
// each assignee whose text is some user's e-mail one unread "due_soon" notification
// made at the pass time, "Task \"<title>\" is due in <days> day(s)" — unless that
// user already has a "due_soon" notification of that card made within the 24
// hours before the pass time. The store is the only memory of what was sent, so a
// restart does not repeat a reminder. Every store failure is silent: a failed card
// query skips its lead time, a failed user look-up its assignee, a failed count
// lets the reminder go out, a failed insert loses it until a later pass.
//
// The cards of a window are found by their day keys (models/due_day.h): for each day
// the window touches, the cards whose due_day is that day, by equality, which the
// store serves from an index; the window itself is then applied to their
// due_date, with the store's rules of a range (an array matches through its
// elements), and each card counts once. That finds exactly the cards a range query
// of due_date finds, as long as every card carries the key of its due_date. The
// server writes the key with every due date it sets; the records of earlier
// versions get theirs at start-up: the thread first gives every card whose key is
// missing or stale its key (fillDueDays), then makes its passes by day. Until that
// has succeeded (the store failing at start-up, say), passes look for the range of
// due_date itself, which is exact too but which FerretDB answers by reading every
// card; the fill is tried again before each of them.
//
// Several processes that share the store (REDIS_URL set) share the reminder too:
// startSharedDueDateReminder() runs the passes of the wall clock's slots (each hour
// of UTC; the first pass, at start, is that of the hour it starts in), and a pass
// runs only in the process that takes the slot's lease: a record in
// "reminder_passes" whose _id is the slot's start. The store's unique _id lets one
// insert win, on every MongoDB-compatible store, so two processes that start at the
// same moment make one pass. A lease that cannot be taken for any other reason (the
// store failing) skips the pass as well: a reminder may then wait for a later pass,
// but is never sent twice by two passes at once. The winner removes the leases of
// slots more than two days old.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "database/database.h"
#include "models/types.h"

namespace api {

// The pause between the starts of two passes of the server's reminder.
inline constexpr std::chrono::steady_clock::duration kReminderInterval = std::chrono::hours(1);
// The limit of one pass's store work.
inline constexpr int kReminderPassSeconds = 30;

// Starts the thread, with a pass every `interval`. Does nothing while one runs.
void startDueDateReminder(std::chrono::steady_clock::duration interval = kReminderInterval);
// Starts the thread of a process among several: the passes of the slots of
// `interval` (multiples of it since 1970 UTC), each run here when `holder` (this
// process, as the lease names it) takes its lease. Does nothing while a thread runs.
void startSharedDueDateReminder(const std::string& holder,
                                std::chrono::milliseconds interval = std::chrono::hours(1));
// Stops the thread and waits for it; does nothing when none runs.
void stopDueDateReminder();

// How a pass finds the cards of its windows.
struct DueLookup {
  // By the day keys of the days each window touches; false: by the range of
  // due_date.
  bool byDay = true;
  // Also the cards whose due_date is an array (the key kListDay), which only
  // records written by others have.
  bool lists = false;
  // A window that starts before this instant (ms since 1970) is looked for by
  // range: the fill gives keys only to the cards due from its start on, the only
  // ones that the windows of later passes (a day ahead and more) can find.
  int64_t keyedFrom = std::numeric_limits<int64_t>::min();
};

// One pass at the current time, within its 30-second limit, by the range of
// due_date: exact whether or not the cards carry their day keys.
void runDueDateReminder();
// One pass at `now`, its store work within `dl`.
void runDueDateReminder(const models::Time& now, const database::Deadline& dl,
                        DueLookup lookup = {});

// The limit of the store work of one fillDueDays at start-up. The store writes
// each changed card on its own (FerretDB commits every document of an update
// apart), a few milliseconds each, so the first start after an upgrade can take
// minutes over a large store; a stop ends it at once.
inline constexpr int kFillSeconds = 3600;
// Gives each card due at or after `from` whose due_date calls for a day key other
// than the one it carries (none, or a stale one) that key: one update for all the
// cards of one due date, each made only where that card still has that due date,
// so a card edited meanwhile keeps the key its edit wrote. Reads those cards (their
// _id, due_date and due_day only) batch by batch; ends early, unfinished, once
// `stop` returns true. The lookup the passes can use afterwards: by day (for the
// windows from `from` on) when every card was read and every update made,
// otherwise by range; `lists` when some card's due_date is an array.
DueLookup fillDueDays(const database::Deadline& dl, const models::Time& from,
                      const std::function<bool()>& stop = {});

// The collection of the leases.
inline constexpr const char* kReminderPasses = "reminder_passes";
// Takes the lease of the pass of the slot that starts at `slot`, for `holder`:
// true when this call made it, false when another took it first or the store
// failed.
bool takeReminderPass(const models::Time& slot, const std::string& holder,
                      const database::Deadline& dl);

}  // namespace api
