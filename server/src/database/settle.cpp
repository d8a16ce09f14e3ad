#include "database/settle.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"

namespace database {

namespace {

using Clock = std::chrono::steady_clock;

// When a noted record is deleted again, measured from its first deletion.
constexpr std::chrono::seconds kRepeats[] = {std::chrono::seconds(1), std::chrono::seconds(5),
                                             std::chrono::seconds(30)};
// How long a ping may take before the store counts as not answering, and the pause
// before the next try when it does not answer.
constexpr auto kPingLimit = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::seconds(1);
// The limit of one batch of deletions, and the most ids in one of them.
constexpr auto kDeleteLimit = std::chrono::seconds(5);
constexpr size_t kBatch = 500;

struct Note {
  std::string db;
  std::string collection;
  models::ObjectId id;
  size_t deletions = 0;  // done so far
  Clock::time_point due;
  Clock::time_point first;  // of the first deletion
};

class Settler {
 public:
  void add(Note note) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { loop(); });
    }
    if (notes_.size() >= kMaxRetractions) {
      // The oldest give way; one line per overflow, not per note.
      notes_.erase(notes_.begin());
      if (!overflowing_) {
        logging::printf("Store: more than {} failed writes to take back, dropping the oldest",
                        kMaxRetractions);
        overflowing_ = true;
      }
    }
    notes_.push_back(std::move(note));
    wake_.notify_all();
  }

  size_t waiting() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Note& note : notes_) n += note.deletions == 0 ? 1 : 0;
    return n + inFlight_;
  }

  void stop() {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      notes_.clear();
      return;
    }
    stopping_ = true;
    wake_.notify_all();
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
    lock.lock();
    size_t left = 0;
    for (const Note& note : notes_) left += note.deletions == 0 ? 1 : 0;
    if (left > 0) logging::printf("Store: stopped with {} failed writes not taken back", left);
    notes_.clear();
    overflowing_ = false;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (notes_.empty()) {
        wake_.wait(lock, [this] { return stopping_ || !notes_.empty(); });
        continue;
      }
      const auto next = std::min_element(notes_.begin(), notes_.end(), [](auto& a, auto& b) {
                          return a.due < b.due;
                        })->due;
      if (next > Clock::now()) {
        // Woken early by a new note or the stop; the loop looks again.
        wake_.wait_until(lock, next);
        continue;
      }
      std::vector<Note> due;
      const auto now = Clock::now();
      auto split = std::stable_partition(notes_.begin(), notes_.end(),
                                         [&](const Note& n) { return n.due > now; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(notes_.end()));
      notes_.erase(split, notes_.end());
      for (const Note& n : due) inFlight_ += n.deletions == 0 ? 1 : 0;
      lock.unlock();
      std::vector<Note> again = settle(std::move(due));
      lock.lock();
      inFlight_ = 0;
      for (Note& n : again) notes_.push_back(std::move(n));
      if (notes_.size() < kMaxRetractions) overflowing_ = false;
    }
  }

  // Deletes the due notes in batches per collection; gives the notes that wait for
  // another deletion.
  static std::vector<Note> settle(std::vector<Note> due) {
    std::vector<Note> again;
    if (!ping(Deadline(kPingLimit)).ok()) {
      for (Note& n : due) {
        n.due = Clock::now() + kRetryPause;
        again.push_back(std::move(n));
      }
      return again;
    }
    std::map<std::pair<std::string, std::string>, std::vector<Note>> groups;
    for (Note& n : due) groups[{n.db, n.collection}].push_back(std::move(n));
    for (auto& [where, notes] : groups) {
      const Collection coll(where.first, where.second);
      for (size_t at = 0; at < notes.size(); at += kBatch) {
        const size_t end = std::min(notes.size(), at + kBatch);
        Array ids;
        for (size_t i = at; i < end; ++i) ids.push(notes[i].id);
        const bool deleted = coll.deleteMany(Deadline(kDeleteLimit),
                                             Document().add("_id", Document().add("$in", ids)))
                                 .ok();
        const auto now = Clock::now();
        for (size_t i = at; i < end; ++i) {
          Note& n = notes[i];
          if (!deleted) {
            n.due = now + kRetryPause;
          } else {
            if (n.deletions == 0) n.first = now;
            ++n.deletions;
            if (n.deletions > std::size(kRepeats)) continue;  // done
            n.due = n.first + kRepeats[n.deletions - 1];
          }
          again.push_back(std::move(n));
        }
      }
    }
    return again;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Note> notes_;
  size_t inFlight_ = 0;  // notes being deleted a first time right now
  bool stopping_ = false;
  bool overflowing_ = false;
  std::thread thread_;
};

// Never destroyed: the thread ends only by stopRetracting(), never by the
// destruction of statics at exit.
Settler& settler() {
  static Settler* s = new Settler();
  return *s;
}

}  // namespace

void retract(const Collection& collection, const models::ObjectId& id) {
  Note note;
  note.db = collection.db();
  note.collection = collection.name();
  note.id = id;
  note.due = Clock::now();
  settler().add(std::move(note));
}

size_t retractionsWaiting() {
  return settler().waiting();
}

void stopRetracting() {
  settler().stop();
}

}  // namespace database
