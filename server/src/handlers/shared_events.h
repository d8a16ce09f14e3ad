// The live events (handlers/live.h) of several processes through the broker
// (REDIS_URL): the bus that brings each event to live::deliver() of every process.
//
// Every event goes out on one channel, "events", that every process follows, and
// each process delivers what comes on it in the channel's order, its own events
// included: so the board events of a project reach every subscriber of every
// process in one order, the same everywhere. Board events and notifications are
// delivered when they come back; an access change or a project's deletion is
// carried out here before publish() returns (so that a removal is answered once its
// sockets and subscriptions here have ended, as in one process) and by the other
// processes when it reaches them, on a thread of their own, since it reads the
// store.
//
// While the channel is not followed (the broker is away, or the link is being made
// again), events are delivered here alone, and those published whose echo had not
// come back are delivered here when the link goes down: nothing is replayed to the
// other processes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "handlers/live.h"
#include "handlers/shared_rooms.h"

namespace handlers {

// The message of an event on the channel, and back; for the tests.
std::string eventMessage(const std::string& process, const live::Event& event);
bool readEventMessage(std::string_view message, std::string& process, live::Event& event);

class SharedEvents final : public live::Bus, public ChannelUser {
 public:
  // Carries the events on the link of `rooms`: call before rooms.start().
  explicit SharedEvents(SharedRooms& rooms);
  ~SharedEvents() override;

  // Ends the thread of the access changes; after rooms.stop().
  void stop();

  void publish(const live::Event& event) override;

 private:
  struct State;
  void following() override;
  void message(std::string_view payload) override;
  void lost() override;

  SharedRooms& rooms_;
  std::unique_ptr<State> state_;
};

}  // namespace handlers
