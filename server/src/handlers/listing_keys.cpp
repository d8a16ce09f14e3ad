#include "handlers/listing_keys.h"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "base/stoppable_thread.h"
#include "database/records.h"
#include "log/log.h"
#include "models/listing_keys.h"
#include "models/records.h"

namespace handlers {

using database::Document;

namespace {

constexpr int64_t kFillBatch = 1000;
constexpr auto kRetryPause = std::chrono::minutes(1);

std::atomic<bool> gTopOfFilled{false};
std::atomic<bool> gMonthsFilled{false};

// An update of one record: its filter and its $set.
struct KeyUpdate {
  Document filter;
  Document set;
};

// Reads the records of `filter` (only the fields of `projection`) and gives each
// whose `key` differs from what `wanted` appends (when it appends anything) that
// key, by an update filtered by its _id and by what `guard` appends from it.
template <class Wanted, class Guard>
bool fill(const database::Deadline& dl, const database::Collection& coll, const Document& filter,
          const Document& projection, const char* key, Wanted wanted, Guard guard,
          const std::function<bool()>& stop) {
  std::vector<KeyUpdate> updates;
  bool stopped = false;
  database::FindOptions opts;
  opts.projection = projection;
  opts.batchSize = kFillBatch;
  const database::Status read = coll.scan(dl, filter, opts, [&](const database::Scanned& found) {
    if (stop && stop()) {
      stopped = true;
      return false;
    }
    bson_iter_t id, has;
    if (!bson_iter_init_find(&id, found.doc, "_id")) return true;
    Document want;
    if (!wanted(want.get(), key, found.doc)) return true;
    Document carried;
    if (bson_iter_init_find(&has, found.doc, key)) {
      bson_append_iter(carried.get(), key, -1, &has);
    }
    if (bson_equal(want.get(), carried.get())) return true;
    Document only;
    bson_append_iter(only.get(), "_id", -1, &id);
    guard(only.get(), found.doc);
    updates.push_back({std::move(only), Document().add("$set", want)});
    return true;
  });
  if (!read.ok() || stopped) return false;
  bool done = true;
  for (const KeyUpdate& u : updates) {
    if (stop && stop()) return false;
    done = coll.updateOne(dl, u.filter, u.set).ok() && done;
  }
  return done;
}

class Filler {
 public:
  void start() {
    thread_.start([this] { loop(); });
  }

  void stop() { thread_.stop(); }

 private:
  void loop() {
    const auto stop = [this] { return thread_.stopping(); };
    while (!stop()) {
      if (!gTopOfFilled && fillTopOfKeys(database::Deadline::seconds(kListingFillSeconds), stop)) {
        gTopOfFilled = true;
      }
      if (!gMonthsFilled && fillMonthKeys(database::Deadline::seconds(kListingFillSeconds), stop)) {
        gMonthsFilled = true;
      }
      if (gTopOfFilled && gMonthsFilled) return;
      if (!stop()) logging::line("The listing keys of older records are not all filled in yet");
      thread_.waitFor(kRetryPause);
    }
  }

  base::StoppableThread thread_;
};

// Never destroyed, like the reminder: the thread ends only by stopListingKeyFill().
Filler& filler() {
  static Filler* f = new Filler();
  return *f;
}

}  // namespace

bool topOfKeysFilled() {
  return gTopOfFilled;
}

bool monthKeysFilled() {
  return gMonthsFilled;
}

void setListingKeysFilled(bool topOf, bool months) {
  gTopOfFilled = topOf;
  gMonthsFilled = months;
}

bool fillTopOfKeys(const database::Deadline& dl, const std::function<bool()>& stop) {
  using models::File;
  const char* parent = models::storeKey(&File::ParentID);
  const Document noParent = Document().add("$exists", false);
  return fill(
      dl, database::Records<File>().collection(), Document().add(parent, noParent),
      Document()
          .add(models::storeKey(&File::TeamID), 1)
          .add(models::storeKey(&File::UserID), 1)
          .add(models::storeKey(&File::ProjectID), 1)
          .add(parent, 1)
          .add(models::kTopOfKey, 1),
      models::kTopOfKey, models::appendStoredTopOf,
      // The server never gives an entry a folder later; one that got one
      // meanwhile keeps none.
      [&](bson_t* filter, const bson_t*) {
        bson_append_document(filter, parent, -1, noParent.get());
      },
      stop);
}

bool fillMonthKeys(const database::Deadline& dl, const std::function<bool()>& stop) {
  using models::Event;
  const char* date = models::storeKey(&Event::Date);
  return fill(
      dl, database::Records<Event>().collection(), Document(),
      Document().add(date, 1).add(models::kDateMonthKey, 1), models::kDateMonthKey,
      models::appendStoredMonth,
      // Only while the event still has the date its key was made from: an edit
      // meanwhile wrote the key of its own date.
      [&](bson_t* filter, const bson_t* event) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, event, date)) bson_append_iter(filter, date, -1, &it);
      },
      stop);
}

void startListingKeyFill() {
  filler().start();
}

void stopListingKeyFill() {
  filler().stop();
}

}  // namespace handlers
