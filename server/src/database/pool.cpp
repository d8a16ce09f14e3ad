/*
 * Lends driver clients last in, first out: the most recently returned one goes out first. Clients
 * are made and destroyed outside the lock, so slow driver work holds up no other borrower.
 */
#include "database/pool.h"

#include <chrono>

#include "database/deadline_stream.h"

namespace database {

void destroyClient(mongoc_client_t* client) {
  // Already expired when the driver starts closing; the scope must stay open across the destroy
  // call.
  DeadlineScope passed(std::chrono::steady_clock::now());
  mongoc_client_destroy(client);
}

ClientHandle::~ClientHandle() {
  for (mongoc_client_t* c : idle_) destroyClient(c);
  mongoc_uri_destroy(uri);
}

mongoc_client_t* ClientHandle::acquire(bson_error_t* error) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      mongoc_client_t* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri, error);
  if (c) installDeadlineStreams(c);
  return c;
}

void ClientHandle::release(mongoc_client_t* client, bool reuse) {
  if (reuse) {
    std::lock_guard lock(mu_);
    idle_.push_back(client);
    return;
  }
  destroyClient(client);
}

}  // namespace database
