/*
 * Queues a connection's outgoing frames and plain bytes and writes them to its socket in order.
 * Pushes append to one vector; writeTo gathers from its front, and popFront moves first_ forward
 * as items complete, so indexes stay put until the queue drains. sent_ tracks progress within the
 * front item, header included, while bytes_ counts frame payloads only. At most one list frame,
 * the one at list_, may still be withdrawn.
 */
#include "web/outbox.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace web {

namespace {

// Items handed to one system call at most (two pieces each).
constexpr size_t kItemsPerWrite = 32;

}  // namespace

size_t textFrameHeader(size_t size, std::array<char, 10>& out) {
  out[0] = static_cast<char>(0x81);  // the final fragment of a text message
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  // The second byte 126 announces a 16-bit big-endian length: 300 gives 126, 1, 44.
  if (size < 65536) {
    out[1] = 126;
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = static_cast<char>(static_cast<uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

void Outbox::pushFrame(Frame text, FrameKind kind) {
  pushFrame(std::move(text), 0, kind);
}

void Outbox::pushFrame(Frame text, size_t sent, FrameKind kind) {
  if (empty()) {
    sent_ = sent;
  } else {
    sent = 0;  // it waits behind the others
  }
  if (kind == FrameKind::kList) {
    // Runs before the index is taken, since the removal shifts later items down and may empty the
    // vector.
    dropWaitingList();
    // A frame begun already goes out whole.
    if (sent == 0) list_ = items_.size();
  }
  Item item;
  item.headLength = static_cast<uint8_t>(textFrameHeader(text->size(), item.head));
  bytes_ += text->size();
  item.shared = std::move(text);
  items_.push_back(std::move(item));
}

void Outbox::pushBytes(std::string bytes) {
  if (empty()) sent_ = 0;
  Item item;
  item.own = std::move(bytes);
  items_.push_back(std::move(item));
}

bool Outbox::dropWaitingList() {
  if (list_ == kNone) return false;
  // The front frame has begun once some of it is written.
  if (list_ == first_ && sent_ > 0) {
    list_ = kNone;
    return false;
  }
  // Only pushFrame sets list_, so this item has a shared payload.
  bytes_ -= items_[list_].shared->size();
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(list_));
  list_ = kNone;
  // Only slots already written may remain in front, so the vector starts afresh.
  if (first_ == items_.size()) {
    items_.clear();
    first_ = 0;
    sent_ = 0;
  }
  return true;
}

void Outbox::popFront() {
  bytes_ -= items_[first_].shared ? items_[first_].shared->size() : 0;
  // The slot outlives the item until the queue drains, so its payload reference is released here.
  items_[first_] = Item{};
  if (list_ == first_) list_ = kNone;
  ++first_;
  sent_ = 0;
  if (first_ == items_.size()) {
    items_.clear();
    first_ = 0;
    // A queue that grew while its peer was slow gives the memory back.
    if (items_.capacity() > 16) items_.shrink_to_fit();
  }
}

Outbox::Written Outbox::writeTo(int fd) {
  while (!empty()) {
    std::array<iovec, 2 * kItemsPerWrite> pieces;
    size_t count = 0;
    size_t wanted = 0;
    // Spent across header, then payload: with 5 bytes sent and a 2-byte header, writing resumes at
    // payload byte 3.
    size_t skip = sent_;
    const size_t last = std::min(items_.size(), first_ + kItemsPerWrite);
    for (size_t i = first_; i < last; ++i) {
      const Item& item = items_[i];
      std::string_view head(item.head.data(), item.headLength);
      std::string_view payload = item.payload();
      for (std::string_view part : {head, payload}) {
        const size_t from = std::min(skip, part.size());
        skip -= from;
        if (from == part.size()) continue;
        pieces[count].iov_base = const_cast<char*>(part.data() + from);
        pieces[count].iov_len = part.size() - from;
        wanted += pieces[count].iov_len;
        ++count;
      }
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a process-ending signal.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Written::kFull;
      error_ = errno;
      return Written::kFailed;
    }
    size_t done = static_cast<size_t>(n);
    while (done > 0) {
      // A short write may finish several items and stop inside another: 12 bytes over items of 10
      // and 8 pop the first and leave sent_ at 2.
      const size_t rest = items_[first_].size() - sent_;
      if (done < rest) {
        sent_ += done;
        break;
      }
      done -= rest;
      popFront();
    }
    if (static_cast<size_t>(n) < wanted) return Written::kFull;
  }
  return Written::kAll;
}

void Outbox::dropUnstarted() {
  if (empty()) return;
  const size_t keep = sent_ > 0 ? 1 : 0;
  for (size_t i = first_ + keep; i < items_.size(); ++i) {
    bytes_ -= items_[i].shared ? items_[i].shared->size() : 0;
  }
  items_.resize(first_ + keep);
  // A begun list frame in front keeps its index; dropWaitingList will refuse it later.
  if (list_ != kNone && list_ >= first_ + keep) list_ = kNone;
  if (keep == 0) {
    items_.clear();
    first_ = 0;
  }
}

// Discards even a half-written front item, unlike dropUnstarted.
void Outbox::clear() {
  items_ = {};
  list_ = kNone;
  first_ = 0;
  sent_ = 0;
  bytes_ = 0;
}

}  // namespace web
