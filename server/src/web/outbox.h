// What a socket connection still has to write, in order, and the writing of it.
//
// Two kinds of item: WebSocket text frames, whose payload is shared with the
// queues of every other connection that got the same frame (the two to ten bytes
// of the frame header are the item's own), and plain bytes of the connection's
// own (the WebSocket stream's handshake answer and control frames). writeTo()
// hands the socket as many items as it takes in one system call, so frames that
// queued up while the peer was slow go out together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/socket.h"

namespace web {

// The header of an unmasked, unfragmented text frame of size payload bytes, in
// out; gives its length (2, 4 or 10).
size_t textFrameHeader(size_t size, std::array<char, 10>& out);

class Outbox {
 public:
  enum class Written {
    kAll,     // nothing is left
    kFull,    // the socket took less than all: wait until it can take more
    kFailed,  // the write failed (error() tells why)
  };

  void pushFrame(Frame text, FrameKind kind = FrameKind::kEvent);
  // A frame of which the first sent bytes (header included) are written already.
  void pushFrame(Frame text, size_t sent, FrameKind kind = FrameKind::kEvent);
  void pushBytes(std::string bytes);

  // Takes out the list frame that waits not begun, if one does (see FrameKind);
  // true when one did.
  bool dropWaitingList();

  // Writes what the socket takes now without waiting (the socket is non-blocking).
  Written writeTo(int fd);
  int error() const { return error_; }

  // Drops the items not begun yet; one half written stays, so that the peer still
  // gets whole frames.
  void dropUnstarted();
  void clear();

  bool empty() const { return first_ == items_.size(); }
  size_t frames() const { return items_.size() - first_; }
  // The payload bytes queued.
  size_t bytes() const { return bytes_; }

 private:
  struct Item {
    Frame shared;     // a frame's payload, or null: own holds the bytes
    std::string own;  // plain bytes
    std::array<char, 10> head{};
    uint8_t headLength = 0;

    std::string_view payload() const { return shared ? std::string_view(*shared) : own; }
    size_t size() const { return headLength + payload().size(); }
  };

  void popFront();

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::vector<Item> items_;  // items_[first_] is the next to write
  // The index in items_ of the one list frame that may still be taken out, or kNone.
  size_t list_ = kNone;
  size_t first_ = 0;
  size_t sent_ = 0;  // bytes of items_[first_] written already
  size_t bytes_ = 0;
  int error_ = 0;
};

}  // namespace web
