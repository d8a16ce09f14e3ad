// The listing keys of older records (models/listing_keys.h), and whether the
// listings may find their records by them.
//
// The server writes top_of and date_month with every entry and event it makes or
// changes. Records of earlier versions (or of other writers) get theirs at start-up,
// on a thread of their own beside serving: fillTopOfKeys() and fillMonthKeys() read
// the records that call for a key and give each whose key is missing or stale its
// key, one record at a time, each only while it still has what its key was made
// from. Until a fill has succeeded in this process, its listing reads as it did
// before the keys (the whole area or calendar, then the store's own filter): the
// same answer, only slower; a fill that fails is tried again a minute later.
// Records written straight into the store while the server runs get no key until
// its next start.
#pragma once

#include <functional>

#include "database/database.h"

namespace handlers {

// Whether every entry at the top level of its area carries its top_of.
bool topOfKeysFilled();
// Whether every event carries its date_month.
bool monthKeysFilled();
// For tests: the listings' choice, as after (true) or before (false) a fill.
void setListingKeysFilled(bool topOf, bool months);

// The limit of the store work of one fill.
inline constexpr int kListingFillSeconds = 3600;

// One fill of each kind; true when every record was read and every update made.
// Ends early, unfinished, once `stop` returns true.
bool fillTopOfKeys(const database::Deadline& dl, const std::function<bool()>& stop = {});
bool fillMonthKeys(const database::Deadline& dl, const std::function<bool()>& stop = {});

// Starts the thread that fills both kinds and then marks them filled; returns at
// once. Stops it and waits for it; a fill in progress ends at its next record.
void startListingKeyFill();
void stopListingKeyFill();

}  // namespace handlers
