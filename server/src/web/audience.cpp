/*
 * Keeps sockets grouped by network thread, with one immutable list per thread. add and remove
 * build a new list and swap it in, so a list that send has already handed to a loop stays
 * unchanged while frames are written from it. size_ counts the members over all groups.
 */
#include "web/audience.h"

#include <algorithm>
#include <utility>

namespace web {

void Audience::add(std::shared_ptr<Socket> socket) {
  SocketLoop* loop = socket->loop();
  auto share =
      std::find_if(shares_.begin(), shares_.end(), [&](const Share& s) { return s.loop == loop; });
  if (share == shares_.end()) {
    shares_.push_back(Share{loop, std::make_shared<const SocketList>()});
    share = shares_.end() - 1;
  }
  auto members = std::make_shared<SocketList>();
  members->reserve(share->members->size() + 1);
  *members = *share->members;
  members->push_back(std::move(socket));
  share->members = std::move(members);
  ++size_;
}

void Audience::remove(const Socket* socket) {
  for (auto share = shares_.begin(); share != shares_.end(); ++share) {
    const SocketList& now = *share->members;
    auto at =
        std::find_if(now.begin(), now.end(), [&](const auto& s) { return s.get() == socket; });
    if (at == now.end()) continue;
    --size_;
    // The last member takes its group with it, so no group is left with an empty list and send
    // hands no loop an empty one.
    if (now.size() == 1) {
      shares_.erase(share);
      return;
    }
    auto members = std::make_shared<SocketList>();
    members->reserve(now.size() - 1);
    members->insert(members->end(), now.begin(), at);
    members->insert(members->end(), at + 1, now.end());
    share->members = std::move(members);
    return;
  }
}

void Audience::send(const Frame& frame, const Socket* except, FrameKind kind) const {
  for (const Share& share : shares_) {
    if (share.loop != nullptr) {
      share.loop->deliver(share.members, frame, except, kind);
      continue;
    }
    for (const auto& s : *share.members) {
      if (s.get() != except) s->send(frame, kind);
    }
  }
}

}  // namespace web
