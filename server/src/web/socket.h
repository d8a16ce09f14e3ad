// WebSocket connections as handler code sees them.
//
// A socket route (Group::socket) names a SocketHandler. When a request for its path
// is a valid WebSocket handshake that passes the pipeline, the connection belongs to
// a socket session from then on:
//
//   1. the handler runs on the worker pool with the upgrade request (path
//      parameters, query) and the connection; it signs the connection in and
//      returns the SocketSession that receives its messages, or nullptr to end it
//      (after queueing its refusal frame and calling close()). The request is only
//      valid during this call. It runs before the handshake is answered: frames
//      sent to the connection meanwhile (its room's, its own) are queued and
//      written right after the 101 answer, so a room the handler joined loses
//      nothing that it sent once the peer had its 101;
//   2. the server answers the handshake (101) and writes the access-log line; if
//      that fails, onEnd runs at once;
//   3. the session's read loop hands each whole message (text or binary) to
//      onMessage, one at a time and in order, on the worker pool;
//   4. when the read loop ends (the peer closed, the network failed, a protocol
//      error, or the connection was dropped), onEnd runs once.
//
// Sends never block: each connection writes its outbound frames in order on its own
// network thread, straight away when the socket takes them and from its queue when
// the peer is behind (several queued frames in one write). A connection whose queue
// passes kSocketQueueBytes or
// kSocketQueueFrames, or whose write makes no progress for kSocketWriteStall, is
// dropped (its network connection closed at once, its read loop ended). A frame sent
// to many connections is one shared buffer: the queues hold references to it; a
// room hands it to each network thread once (web/audience.h). An
// incoming message over kSocketMessageLimit ends the connection with the close code
// 1009 ("message too big"). Pings keep half-open connections from staying: after
// kSocketIdle without any incoming data the server pings, and a connection that
// stays silent for another kSocketIdle is closed. A closing handshake the server
// starts (closeWithCode, or 1001 at an orderly stop) waits kSocketCloseGrace for
// the peer's answer; a peer that does not answer loses its network connection.
// Messages that arrive once the server has started to close are not handed on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace web {

class Ctx;
class SocketLoop;

// Like the request body limit: a saved drawing is at most that large, so no drawing
// or chat message a client relays reaches it.
inline constexpr size_t kSocketMessageLimit = 4 * 1024 * 1024;
// Two messages of the largest size, or a thousand small frames, may wait for a
// reader; past that it is taken for one that stopped reading.
inline constexpr size_t kSocketQueueBytes = 8 * 1024 * 1024;
inline constexpr size_t kSocketQueueFrames = 1024;
inline constexpr std::chrono::seconds kSocketWriteStall{60};
inline constexpr std::chrono::seconds kSocketIdle{150};
inline constexpr std::chrono::seconds kSocketCloseGrace{5};

// One outbound text frame, shareable between the queues of many connections.
using Frame = std::shared_ptr<const std::string>;

// What a frame says, as far as a connection's queue cares. A list frame gives the
// whole of a room's present list (who is online): a newer one makes an older one
// worthless, so one that still waits in a connection's queue, not begun, is taken
// out when the next is queued; the newer one takes its turn behind what waits.
// Frames of every other kind keep their order and are never left out.
enum class FrameKind : uint8_t { kEvent, kList };
inline Frame makeFrame(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// How a connection's read loop ended.
struct SocketEnd {
  // The code of the peer's close frame (1005 when the frame carried none), 1006
  // when the peer's network connection ended without one, or 0 when the server
  // ended the connection (a dropped reader, a message over the limit, a protocol
  // error).
  int closeCode = 0;
  // The reason of the end in words, for logs: "websocket: close 1000 (normal)",
  // "websocket: close 1006 (abnormal closure): unexpected EOF", ...
  std::string error;
};

// One open connection. Safe to use from any thread, also after it has ended (sends
// are then dropped).
class Socket {
 public:
  virtual ~Socket() = default;
  // Queues one text frame; returns at once.
  virtual void send(Frame frame) = 0;
  void send(std::string text) { send(makeFrame(std::move(text))); }
  // The same for a frame of the given kind; a socket that keeps no kinds apart
  // queues it like any other.
  virtual void send(Frame frame, FrameKind) { send(std::move(frame)); }
  // Ends the network connection without a close handshake once the frames queued
  // before have been written; later sends are dropped.
  virtual void close() = 0;
  // Starts the closing handshake with the close code (1008, policy violation, for a
  // connection whose access has ended): frames not yet being written and later
  // sends are dropped; the read loop ends when the peer answers, or after
  // kSocketCloseGrace when it does not.
  virtual void closeWithCode(int code) = 0;
  // The network thread that writes this connection, for fan-outs that hand each
  // thread a frame once (web/audience.h); nullptr for a socket without one, whose
  // frames then go through send().
  virtual SocketLoop* loop() const { return nullptr; }
};

class SocketSession {
 public:
  virtual ~SocketSession() = default;
  virtual void onMessage(std::string message) = 0;
  virtual void onEnd(const SocketEnd& end) = 0;
};

using SocketHandler = std::shared_ptr<SocketSession> (*)(Ctx& upgrade,
                                                         std::shared_ptr<Socket> socket);

}  // namespace web
