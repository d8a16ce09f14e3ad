// The sockets of one room as one destination for frames.
//
// A frame sent to an Audience is handed once to each network thread that serves
// some of its members, and that thread writes it to its own connections one after
// the other: no crossing of threads, no allocation and no lock per receiver, and
// every thread starts on its share at once. The members are kept in one list per
// network thread, copied when a member comes or goes (joins and leaves are rare
// next to frames), so that a send takes no more than a reference to the lists of
// the moment. A socket without a network thread of its own (loop() is nullptr)
// gets its frames through send().
//
// Frames sent to one member, through its audiences or through Socket::send from
// one thread, arrive in the order of the calls.
//
// Not synchronised: the owner keeps add() and remove() apart from send() (a room
// holds its lock exclusively to add or remove, shared to send).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "web/socket.h"

namespace web {

using SocketList = std::vector<std::shared_ptr<Socket>>;

// A network thread as a fan-out sees it.
class SocketLoop {
 public:
  virtual ~SocketLoop() = default;
  // Writes frame (of kind), on the loop's thread and after what was handed to it
  // before, to each socket of members (all of this loop) but except.
  virtual void deliver(std::shared_ptr<const SocketList> members, Frame frame, const Socket* except,
                       FrameKind kind) = 0;
};

class Audience {
 public:
  void add(std::shared_ptr<Socket> socket);
  void remove(const Socket* socket);
  // Sends frame to every member but except (to all when except is nullptr).
  void send(const Frame& frame, const Socket* except, FrameKind kind = FrameKind::kEvent) const;
  size_t size() const { return size_; }

 private:
  struct Share {
    SocketLoop* loop;  // nullptr: members without a loop
    std::shared_ptr<const SocketList> members;
  };
  std::vector<Share> shares_;
  size_t size_ = 0;
};

}  // namespace web
