/*
 * Turns live events into broker records and back, and decides on which thread each one is
 * delivered. publish() runs on its caller's thread: it carries out access changes and project
 * deletions at once, then posts the encoded event to the link's loop. There message() delivers
 * what comes back, but hands the access changes of other processes to a worker thread. The list of
 * events awaiting their echo needs no lock because it stays on the loop, while the worker's queue
 * is guarded by mu.
 */
#include "handlers/shared_events.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "broker/wire.h"
#include "log/log.h"

namespace handlers {

namespace {

const std::string kChannel = "events";

bool carriedOutHere(live::Kind kind) {
  return kind == live::Kind::kAccessChanged || kind == live::Kind::kProjectDeleted;
}

// The whole text must be a decimal number up to most. The range is checked before narrowing: "258"
// would otherwise wrap to 2 and pass as a valid kind.
bool readNumber(std::string_view text, uint8_t& out, uint8_t most) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > most) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool readId(std::string_view text, models::ObjectId& out) {
  auto id = models::ObjectId::parse(text);
  if (!id) return false;
  out = *id;
  return true;
}

}  // namespace

std::string eventMessage(const std::string& process, const live::Event& e) {
  std::string msg;
  msg.reserve(e.data.size() + process.size() + 140);
  broker::appendField(msg, "E");
  broker::appendField(msg, process);
  broker::appendField(msg, std::to_string(static_cast<unsigned>(e.kind)));
  broker::appendField(msg, std::to_string(static_cast<unsigned>(e.access)));
  broker::appendField(msg, e.project.hex());
  broker::appendField(msg, e.team.hex());
  broker::appendField(msg, e.user.hex());
  broker::appendField(msg, e.actor.hex());
  broker::appendField(msg, e.data);
  return msg;
}

// The message must be exactly one E record with nothing after it. On false, e may already hold
// some of the ids, so callers must drop it.
bool readEventMessage(std::string_view message, std::string& process, live::Event& e) {
  broker::Record r;
  if (!broker::readRecord(message, r) || r.type != 'E' || !message.empty()) return false;
  uint8_t kind = 0, access = 0;
  if (!readNumber(r[1], kind, static_cast<uint8_t>(live::Kind::kProjectDeleted)) ||
      !readNumber(r[2], access, static_cast<uint8_t>(live::Access::kMembershipEnded)) ||
      !readId(r[3], e.project) || !readId(r[4], e.team) || !readId(r[5], e.user) ||
      !readId(r[6], e.actor)) {
    return false;
  }
  process = r[0];
  e.kind = static_cast<live::Kind>(kind);
  e.access = static_cast<live::Access>(access);
  e.data = r[7];
  return true;
}

struct SharedEvents::State {
  // On the link's loop: this process's board events and notifications published
  // and not yet come back, in order.
  std::deque<live::Event> unechoed;

  // The access changes of the other processes, carried out one at a time, in the
  // channel's order, off the loop.
  std::mutex mu;
  std::condition_variable wake;
  std::deque<live::Event> changes;
  bool ending = false;
  // Declared last, so the mutex, the queue and the flag exist before the thread that uses them
  // starts.
  std::thread worker;

  State() : worker([this] { work(); }) {}

  void work() {
    std::unique_lock hold(mu);
    for (;;) {
      wake.wait(hold, [this] { return ending || !changes.empty(); });
      // Woken with an empty queue means ending is set; while changes remain they are still carried
      // out, so stop() drains the queue.
      if (changes.empty()) return;
      live::Event e = std::move(changes.front());
      changes.pop_front();
      // Delivery runs without the lock, so carryOut() on the loop never waits for a store read.
      hold.unlock();
      try {
        live::deliver(e);
      } catch (const std::exception& ex) {
        logging::printf("An access change of another process was not carried out: {}", ex.what());
      }
      hold.lock();
    }
  }

  void carryOut(live::Event e) {
    {
      std::lock_guard hold(mu);
      if (ending) return;
      changes.push_back(std::move(e));
    }
    wake.notify_one();
  }

  // Carries out what was handed over, then ends the thread.
  void stop() {
    {
      std::lock_guard hold(mu);
      // A second call returns here, so the destructor may follow an explicit stop() and the thread
      // is joined once.
      if (ending) return;
      ending = true;
    }
    wake.notify_one();
    worker.join();
  }
};

SharedEvents::SharedEvents(SharedRooms& rooms) : rooms_(rooms), state_(std::make_unique<State>()) {
  rooms_.carry(kChannel, this);
}

SharedEvents::~SharedEvents() {
  stop();
}

void SharedEvents::stop() {
  state_->stop();
}

void SharedEvents::publish(const live::Event& event) {
  std::optional<live::Event> later;
  if (carriedOutHere(event.kind)) {
    live::deliver(event);
  } else {
    later = event;
  }
  rooms_.post([this, msg = eventMessage(rooms_.process(), event), later = std::move(later)] {
    if (rooms_.publish(kChannel, msg)) {
      // Kept until its echo arrives, so that lost() can still deliver it if the link goes down
      // first.
      if (later) state_->unechoed.push_back(std::move(*later));
    } else if (later) {
      live::deliver(*later);
    }
  });
}

void SharedEvents::following() {}

void SharedEvents::message(std::string_view payload) {
  std::string process;
  live::Event e;
  if (!readEventMessage(payload, process, e)) {
    logging::printf("A message of {} bytes on the events channel does not read", payload.size());
    return;
  }
  const bool mine = process == rooms_.process();
  if (carriedOutHere(e.kind)) {
    if (!mine) state_->carryOut(std::move(e));
    return;
  }
  // Echoes come back in publishing order, so the oldest entry is the one this message answers.
  if (mine && !state_->unechoed.empty()) state_->unechoed.pop_front();
  live::deliver(e);
}

void SharedEvents::lost() {
  // What was on its way and will not come back is delivered here, in order.
  std::deque<live::Event> pending = std::move(state_->unechoed);
  state_->unechoed.clear();
  for (const live::Event& e : pending) live::deliver(e);
}

}  // namespace handlers
