// Socket waits of the MongoDB driver cut to the calling thread's deadline.
//
// The driver's own time limits (connectTimeoutMS, socketTimeoutMS,
// serverSelectionTimeoutMS) come from the connection string and know nothing of a
// request's deadline. A client prepared with installDeadlineStreams() wraps every
// connection it opens in a stream whose reads, writes and polls wait at most until
// the deadline of the innermost DeadlineScope on the calling thread; once that has
// passed they fail at once as timed out, and a connection attempt fails without
// connecting. Outside any scope the driver's own limits apply unchanged.
//
// A connection that cannot be opened reaches the driver as a failed handshake,
// whose error text is generic; connectFailure() keeps the real reason.
//
// Scopes are per thread and nest; a client must only be used by the thread that
// holds it.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <string>

namespace database {

class DeadlineScope {
 public:
  explicit DeadlineScope(std::chrono::steady_clock::time_point at);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  bool prevActive_;
  std::chrono::steady_clock::time_point prevAt_;
};

// Makes `client` (a single-threaded client) open its connections through the
// deadline stream. Call once, right after creating the client.
void installDeadlineStreams(mongoc_client_t* client);

// Why a connection attempt made under the current (or the most recent) outermost
// scope could not be opened, the last one; empty when none failed.
std::string connectFailure();

// The text of failures caused by the deadline.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace database
