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
#pragma once

#include <chrono>

#include "database/database.h"
#include "models/types.h"

namespace api {

// The pause between the starts of two passes of the server's reminder.
inline constexpr std::chrono::steady_clock::duration kReminderInterval = std::chrono::hours(1);
// The limit of one pass's store work.
inline constexpr int kReminderPassSeconds = 30;

// Starts the thread, with a pass every `interval`. Does nothing while one runs.
void startDueDateReminder(std::chrono::steady_clock::duration interval = kReminderInterval);
// Stops the thread and waits for it; does nothing when none runs.
void stopDueDateReminder();

// One pass at the current time, within its 30-second limit.
void runDueDateReminder();
// One pass at `now`, its store work within `dl`.
void runDueDateReminder(const models::Time& now, const database::Deadline& dl);

}  // namespace api
