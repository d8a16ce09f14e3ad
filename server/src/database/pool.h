// The process-wide store client: the connection string and a pool of
// single-threaded driver clients made from it.
//
// A client is made on demand when no idle one is left, prepared with the deadline
// streams (deadline_stream.h), lent to one thread at a time and either taken back
// for reuse or destroyed. There is no upper bound: the pool grows to the largest
// number of store calls that ran at once.
#pragma once

#include <mongoc/mongoc.h>

#include <mutex>
#include <string>
#include <vector>

namespace database {

struct ClientHandle {
  // Takes ownership of `uri`.
  explicit ClientHandle(mongoc_uri_t* uri) : uri(uri) {}
  ~ClientHandle();
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  // An idle client, or a new one; nullptr with `error` set when none can be made.
  mongoc_client_t* acquire(bson_error_t* error);
  // Gives a client back: kept for reuse, or destroyed when `reuse` is false.
  void release(mongoc_client_t* client, bool reuse);

  mongoc_uri_t* const uri;

 private:
  std::mutex mu_;
  std::vector<mongoc_client_t*> idle_;
};

// Destroys a client without waiting on the network: what the driver still wants to
// say at the end (ending its sessions) fails at once.
void destroyClient(mongoc_client_t* client);

// A client lent for one store call; given back when the lease ends.
class ClientLease {
 public:
  ClientLease(ClientHandle* handle, bson_error_t* error)
      : handle_(handle), client_(handle->acquire(error)) {}
  ~ClientLease() {
    if (client_) handle_->release(client_, reuse_);
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  mongoc_client_t* get() const { return client_; }
  // The client's state is doubtful (for example its connection broke): destroy it
  // instead of reusing it.
  void discard() { reuse_ = false; }

 private:
  ClientHandle* handle_;
  mongoc_client_t* client_;
  bool reuse_ = true;
};

}  // namespace database
