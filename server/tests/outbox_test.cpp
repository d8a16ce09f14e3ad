// The outbound queue of socket connections, written to a real socket pair whose
// sending side takes little at a time: frames come out whole, in order, with the
// right headers, also when the socket takes a frame in pieces or several at once.
#include "web/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace {

// A connected pair: [0] writes (non-blocking, a small send buffer), [1] reads.
class Pair {
 public:
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_.data()), 0);
    const int small = 4096;
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  }
  ~Pair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[0]; }
  // Everything that can be read now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::array<int, 2> fds_{};
};

// Splits bytes into unmasked text frames; fails the test on anything else.
std::vector<std::string> frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x81u);
    size_t length = static_cast<unsigned char>(bytes[1]);
    size_t at = 2;
    EXPECT_EQ(length & 0x80, 0u);  // server frames are never masked
    if (length == 126) {
      length = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
      at = 4;
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[2 + i]);
      at = 10;
    }
    if (bytes.size() < at + length) {
      ADD_FAILURE() << "a cut frame";
      break;
    }
    out.emplace_back(bytes.substr(at, length));
    bytes.remove_prefix(at + length);
  }
  return out;
}

// Writes until the queue is empty, reading the other side between the tries.
std::string writeAll(web::Outbox& out, Pair& pair) {
  std::string got;
  for (int i = 0; i < 100000; ++i) {
    const web::Outbox::Written w = out.writeTo(pair.writer());
    EXPECT_NE(w, web::Outbox::Written::kFailed);
    got += pair.drain();
    if (w == web::Outbox::Written::kAll) return got;
  }
  ADD_FAILURE() << "the queue never emptied";
  return got;
}

TEST(Outbox, HeadersCarryEachLengthForm) {
  struct Case {
    size_t size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::array<char, 10> head;
    const size_t n = web::textFrameHeader(c.size, head);
    EXPECT_EQ(std::string(head.data(), n), c.head) << c.size;
  }
}

TEST(Outbox, FramesOfEverySizeArriveWholeAndInOrder) {
  Pair pair;
  web::Outbox out;
  std::vector<std::string> sent;
  for (size_t size : {0, 5, 125, 126, 3000, 65535, 65536, 200000, 7}) {
    sent.push_back(std::string(size, static_cast<char>('a' + sent.size())));
    out.pushFrame(web::makeFrame(sent.back()));
  }
  const std::string ping("\x89\x00", 2);
  out.pushBytes(ping);  // the stream's own bytes keep their place
  const std::string got = writeAll(out, pair);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.bytes(), 0u);
  ASSERT_EQ(got.substr(got.size() - 2), ping);
  EXPECT_EQ(frames(std::string_view(got).substr(0, got.size() - 2)), sent);
}

TEST(Outbox, ManyQueuedFramesGoOutInOneCall) {
  Pair pair;
  web::Outbox out;
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back("frame " + std::to_string(i));
    out.pushFrame(web::makeFrame(sent.back()));
  }
  EXPECT_EQ(out.frames(), 100u);
  EXPECT_EQ(out.writeTo(pair.writer()), web::Outbox::Written::kAll);
  EXPECT_EQ(frames(pair.drain()), sent);
}

TEST(Outbox, AFrameBegunElsewhereContinuesWhereItStopped) {
  Pair pair;
  web::Outbox out;
  const std::string text(300, 'x');
  std::array<char, 10> head;
  const size_t headLength = web::textFrameHeader(text.size(), head);
  // The first 10 bytes went out before the frame was queued.
  const std::string whole = std::string(head.data(), headLength) + text;
  ASSERT_EQ(::write(pair.writer(), whole.data(), 10), 10);
  out.pushFrame(web::makeFrame(text), 10);
  out.pushFrame(web::makeFrame("next"));
  const std::string got = pair.drain() + writeAll(out, pair);
  EXPECT_EQ(frames(got), (std::vector<std::string>{text, "next"}));
}

TEST(Outbox, DroppingKeepsTheFrameUnderWaySoThePeerGetsWholeFrames) {
  Pair pair;
  web::Outbox out;
  const std::string big(100000, 'b');
  out.pushFrame(web::makeFrame(big));
  out.pushFrame(web::makeFrame("later"));
  out.pushBytes(std::string("\x8a\x00", 2));
  ASSERT_EQ(out.writeTo(pair.writer()), web::Outbox::Written::kFull);
  std::string got = pair.drain();
  ASSERT_LT(got.size(), big.size());  // the big frame is under way
  out.dropUnstarted();
  EXPECT_EQ(out.frames(), 1u);
  EXPECT_EQ(out.bytes(), big.size());
  got += writeAll(out, pair);
  EXPECT_EQ(frames(got), std::vector<std::string>{big});

  // Nothing begun: everything goes.
  out.pushFrame(web::makeFrame("a"));
  out.pushFrame(web::makeFrame("b"));
  out.dropUnstarted();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.bytes(), 0u);
}

// A list frame that waits not begun gives way to the next list, which queues
// behind what waits; other frames keep their order. One begun goes out whole.
TEST(Outbox, ANewerListTakesOutTheListStillWaiting) {
  using web::FrameKind;
  const auto list = [](std::string text) { return web::makeFrame(std::move(text)); };
  struct Step {
    std::string text;
    FrameKind kind;
  };
  struct Case {
    const char* name;
    std::vector<Step> pushed;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"lists only",
       {{"l1", FrameKind::kList}, {"l2", FrameKind::kList}, {"l3", FrameKind::kList}},
       {"l3"}},
      {"events keep their places",
       {{"e1", FrameKind::kEvent},
        {"l1", FrameKind::kList},
        {"e2", FrameKind::kEvent},
        {"l2", FrameKind::kList},
        {"e3", FrameKind::kEvent}},
       {"e1", "e2", "l2", "e3"}},
      {"a list at the front",
       {{"l1", FrameKind::kList}, {"e1", FrameKind::kEvent}, {"l2", FrameKind::kList}},
       {"e1", "l2"}},
      {"events only", {{"e1", FrameKind::kEvent}, {"e2", FrameKind::kEvent}}, {"e1", "e2"}},
  };
  for (const Case& c : cases) {
    Pair pair;
    web::Outbox out;
    size_t bytes = 0;
    for (const Step& s : c.pushed) out.pushFrame(list(s.text), s.kind);
    for (const std::string& w : c.written) bytes += w.size();
    EXPECT_EQ(out.frames(), c.written.size()) << c.name;
    EXPECT_EQ(out.bytes(), bytes) << c.name;
    EXPECT_EQ(frames(writeAll(out, pair)), c.written) << c.name;
    EXPECT_FALSE(out.dropWaitingList()) << c.name;  // nothing left to take out
  }

  // A list under way is not taken out: the peer gets whole frames.
  Pair pair;
  web::Outbox out;
  const std::string big(100000, 'l');
  out.pushFrame(list(big), FrameKind::kList);
  ASSERT_EQ(out.writeTo(pair.writer()), web::Outbox::Written::kFull);
  std::string got = pair.drain();
  out.pushFrame(list("e"), FrameKind::kEvent);
  out.pushFrame(list("newer"), FrameKind::kList);
  EXPECT_EQ(out.frames(), 3u);
  out.pushFrame(list("newest"), FrameKind::kList);
  EXPECT_EQ(out.frames(), 3u);
  EXPECT_EQ(out.bytes(), big.size() + 1 + 6);
  got += writeAll(out, pair);
  EXPECT_EQ(frames(got), (std::vector<std::string>{big, "e", "newest"}));
}

TEST(Outbox, AClosedPeerFailsTheWrite) {
  web::Outbox out;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  out.pushFrame(web::makeFrame("nobody reads this"));
  EXPECT_EQ(out.writeTo(fds[0]), web::Outbox::Written::kFailed);
  EXPECT_EQ(out.error(), EPIPE);
  ::close(fds[0]);
}

}  // namespace
