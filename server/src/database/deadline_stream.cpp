#include "database/deadline_stream.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// The driver's own initiator (TCP or Unix socket, TLS when the connection string
// asks for it, buffered). libmongoc exports it but declares it only in a private
// header; its type is that of every stream initiator.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace database {

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadDeadline {
  bool active = false;
  Clock::time_point at{};
  std::string connectFailure;  // see connectFailure() in the header
};

thread_local ThreadDeadline current;

// Milliseconds left on the calling thread's deadline, rounded up: -1 when no scope
// is active, 0 once the deadline has passed.
int64_t msLeft() {
  if (!current.active) return -1;
  auto now = Clock::now();
  if (now >= current.at) return 0;
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(current.at - now).count();
  int64_t ms = (us + 999) / 1000;
  if (ms < 1) ms = 1;
  return ms > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : ms;
}

// Cuts a driver wait (milliseconds; negative: no limit; 0: do not wait) to the time
// left. False when nothing is left.
bool cutWait(int32_t& timeoutMs) {
  int64_t left = msLeft();
  if (left < 0) return true;
  if (left == 0) return false;
  if (timeoutMs < 0 || timeoutMs > left) timeoutMs = static_cast<int32_t>(left);
  return true;
}

// Typed as an initiator, so a change of its signature fails to compile.
constexpr mongoc_stream_initiator_t defaultInitiator = mongoc_client_default_stream_initiator;

// Any stream number the driver does not use itself.
constexpr int kDeadlineStreamType = 0x564b;

// The driver only sees the vtable, the first member. The base stream is not
// exposed through get_base_stream: the driver's poll goes to the innermost stream
// of a chain, which would bypass the cut of poll below. Nothing the driver does on
// an established connection needs the base: TLS state is reached only by the
// default initiator, on the TLS stream it has just made.
//
// A stream without `inner` stands for a connection that could not be opened (see
// initiate()): it reports an error to every poll and fails every read and write.
struct DeadlineStream {
  mongoc_stream_t vtable;
  mongoc_stream_t* inner;
  bool cut;  // the last wait was ended by the deadline
};

DeadlineStream* self(mongoc_stream_t* s) {
  return reinterpret_cast<DeadlineStream*>(s);
}

ssize_t failByDeadline(DeadlineStream* s) {
  s->cut = true;
  errno = ETIMEDOUT;
  return -1;
}

ssize_t failUnopened(DeadlineStream* s) {
  s->cut = false;
  errno = ENOTCONN;
  return -1;
}

void streamDestroy(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  if (s->inner) mongoc_stream_destroy(s->inner);
  delete s;
}

void streamFailed(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  if (s->inner) mongoc_stream_failed(s->inner);
  delete s;
}

int streamClose(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  return s->inner ? mongoc_stream_close(s->inner) : 0;
}

int streamFlush(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  return s->inner ? mongoc_stream_flush(s->inner) : 0;
}

ssize_t streamWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt,
                     int32_t timeoutMs) {
  DeadlineStream* s = self(stream);
  if (!s->inner) return failUnopened(s);
  s->cut = false;
  if (!cutWait(timeoutMs)) return failByDeadline(s);
  return mongoc_stream_writev(s->inner, iov, iovcnt, timeoutMs);
}

ssize_t streamReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
                    int32_t timeoutMs) {
  DeadlineStream* s = self(stream);
  if (!s->inner) return failUnopened(s);
  s->cut = false;
  if (!cutWait(timeoutMs)) return failByDeadline(s);
  return mongoc_stream_readv(s->inner, iov, iovcnt, minBytes, timeoutMs);
}

int streamSetsockopt(mongoc_stream_t* stream, int level, int optname, void* optval,
                     mongoc_socklen_t optlen) {
  DeadlineStream* s = self(stream);
  return s->inner ? mongoc_stream_setsockopt(s->inner, level, optname, optval, optlen) : -1;
}

bool streamCheckClosed(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  return !s->inner || mongoc_stream_check_closed(s->inner);
}

bool streamTimedOut(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  return s->cut || (s->inner && mongoc_stream_timed_out(s->inner));
}

bool streamShouldRetry(mongoc_stream_t* stream) {
  DeadlineStream* s = self(stream);
  return !s->cut && s->inner && mongoc_stream_should_retry(s->inner);
}

// The driver polls its connection handshakes (the topology scan of a
// single-threaded client) in a loop that only ends at connectTimeoutMS or when a
// stream reports an event. A poll that ends at the deadline therefore reports an
// error on every stream, which fails those handshakes and ends the loop. Unopened
// streams report their error at once.
ssize_t streamPoll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeoutMs) {
  std::vector<mongoc_stream_poll_t> live;
  std::vector<size_t> liveIndex;
  ssize_t unopened = 0;
  for (size_t i = 0; i < nstreams; i++) {
    DeadlineStream* s = self(streams[i].stream);
    s->cut = false;
    streams[i].revents = 0;
    if (!s->inner) {
      streams[i].revents = POLLERR;
      unopened++;
      continue;
    }
    live.push_back({s->inner, streams[i].events, 0});
    liveIndex.push_back(i);
  }
  if (live.empty()) return unopened;
  if (unopened > 0) timeoutMs = 0;

  ssize_t ready = 0;
  if (cutWait(timeoutMs)) ready = mongoc_stream_poll(live.data(), live.size(), timeoutMs);
  if (ready < 0) return unopened > 0 ? unopened : ready;
  if (ready == 0 && msLeft() == 0) {
    for (size_t i : liveIndex) {
      self(streams[i].stream)->cut = true;
      streams[i].revents = POLLERR;
    }
    errno = ETIMEDOUT;
    return static_cast<ssize_t>(nstreams);
  }
  for (size_t k = 0; k < live.size(); k++) streams[liveIndex[k]].revents = live[k].revents;
  return ready + unopened;
}

mongoc_stream_t* wrap(mongoc_stream_t* inner) {
  auto* s = new DeadlineStream{};
  s->inner = inner;
  s->cut = false;
  mongoc_stream_t& v = s->vtable;
  v.type = kDeadlineStreamType;
  v.destroy = streamDestroy;
  v.failed = streamFailed;
  v.close = streamClose;
  v.flush = streamFlush;
  v.writev = streamWritev;
  v.readv = streamReadv;
  v.setsockopt = streamSetsockopt;
  v.get_base_stream = nullptr;
  v.check_closed = streamCheckClosed;
  v.poll = streamPoll;
  v.timed_out = streamTimedOut;
  v.should_retry = streamShouldRetry;
  return &s->vtable;
}

// Opens a connection with the driver's default initiator, its connect and TLS
// handshake waits cut to the time left, and wraps it.
//
// It never reports failure to the driver: a connection that could not be opened
// (refused, name not resolved, no time left) is handed over as an unopened stream
// whose handshake then fails like that of a connection that broke. The driver
// (1.23) retries a failed handshake with a server it knew from inside its own
// topology lock, and its handling of an initiator that fails there takes the same
// lock again: a deadlock.
mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* userData,
                          bson_error_t* error) {
  mongoc_stream_t* inner = nullptr;
  int64_t left = msLeft();
  if (left == 0) {
    current.connectFailure = kDeadlineExceeded;
    return wrap(nullptr);
  }
  int32_t configured = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                      MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  if (left < 0 || (configured > 0 && configured <= left)) {
    inner = defaultInitiator(uri, host, userData, error);
  } else {
    // The default initiator takes its connect wait from the connection string it
    // is given: hand it a copy that carries the time left.
    mongoc_uri_t* cut = mongoc_uri_copy(uri);
    if (!mongoc_uri_set_option_as_int32(cut, MONGOC_URI_CONNECTTIMEOUTMS,
                                        static_cast<int32_t>(left))) {
      mongoc_uri_destroy(cut);
      cut = nullptr;
    }
    inner = defaultInitiator(cut ? cut : uri, host, userData, error);
    if (cut) mongoc_uri_destroy(cut);
  }
  if (!inner) current.connectFailure = error->message;
  return wrap(inner);
}

}  // namespace

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point at)
    : prevActive_(current.active), prevAt_(current.at) {
  if (!current.active) current.connectFailure.clear();
  // A nested scope never extends the deadline of the scope around it.
  if (!current.active || at < current.at) current.at = at;
  current.active = true;
}

DeadlineScope::~DeadlineScope() {
  current.active = prevActive_;
  current.at = prevAt_;
}

std::string connectFailure() {
  return current.connectFailure;
}

void installDeadlineStreams(mongoc_client_t* client) {
  // The default initiator reads the client's TLS settings from its user data.
  mongoc_client_set_stream_initiator(client, initiate, client);
}

}  // namespace database
