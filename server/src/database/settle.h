// Taking back records that a failed write may leave in the store.
//
// A store that stalls can still carry out a command that reached it before the
// caller's deadline cut the wait for the answer: a stopped process runs it when it
// continues, an overloaded one when its turn comes. By then the caller has answered
// that the write failed, so the record must not stay: a retry would make a second
// one. The same holds for the first steps of a write whose later step failed.
//
// retract() notes such a record. A thread of its own deletes the noted records by
// _id as soon as the store answers a ping, and again 1, 5 and 30 seconds after that
// first deletion, for a command that the store held back past it. Deleting a record
// that never came to be changes nothing.
//
// The notes live in memory only, so a restart forgets them; at most
// kMaxRetractions wait at once (the oldest give way, with one log line per
// overflow). Only inserts are taken back: an update or deletion that the store
// carries out late does what its request asked, and repeating it changes nothing
// more.
#pragma once

#include <cstddef>
#include <string>

#include "database/database.h"
#include "models/types.h"

namespace database {

inline constexpr size_t kMaxRetractions = 100000;

// Notes the record with that id in the collection to be deleted.
void retract(const Collection& collection, const models::ObjectId& id);

// The number of noted records not yet deleted a first time.
size_t retractionsWaiting();

// Stops the thread and drops the notes (logged when some were left); a later
// retract() starts it again. Called before the store client is replaced or ended.
void stopRetracting();

}  // namespace database
