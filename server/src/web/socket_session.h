// The server side of socket routes (internal to the HTTP layer; handler code sees
// web/socket.h only).
//
// acceptSocket completes the WebSocket handshake of an upgrade request that reached
// a socket route and runs the connection's whole life: the handler's sign-in, the
// read loop and the end. It returns when the connection is over. A request that is
// not a valid handshake (not GET, no or a malformed Sec-WebSocket-Key, a version
// other than 13) is answered 426 "Upgrade Required" in plain text instead. The
// connection is in `live` while it is open, so that an orderly stop can end it with
// 1001 (going away).
#pragma once

// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>

#include "web/access_log.h"
#include "web/audience.h"
#include "web/ctx.h"
#include "web/live_sockets.h"

namespace web {

boost::asio::awaitable<void> acceptSocket(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request, Ctx& ctx,
    boost::asio::thread_pool& pool, const AccessLog& accessLog,
    std::chrono::steady_clock::time_point start, LiveSockets& live, SocketLoop& loop);

// The fan-out deliveries of one network thread's event loop (web/audience.h): the
// loop the connections accepted with it run on.
std::unique_ptr<SocketLoop> makeSocketLoop(boost::asio::io_context& io);

// The close text of a close code in words, "websocket: close 1000 (normal)", with
// the peer's reason after ": " when it gave one.
std::string closeText(int code, std::string_view reason);

}  // namespace web
