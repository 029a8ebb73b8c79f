// Bodies delivered as they arrive, and the ways a transfer ends early: the
// caller's handlers, the stall and total limits, and the stop token.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "support/http_server.hpp"

namespace pelko::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpServer;

// A count that one thread raises and another waits on.
class Counter {
 public:
  void bump() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    // Notifying after the lock is released spares the woken thread from waiting for it again.
    cv_.notify_all();
  }
  bool wait_for(int at_least, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so bumps made before the call count too, and
    // waiting for 0 returns at once. The result is false only if the time ran out first.
    return cv_.wait_for(lock, timeout, [&] { return count_ >= at_least; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// For tests in which only the way the transfer ends matters.
bool ignore_chunk(std::string_view) { return true; }

TEST(HttpStreaming, BodyArrivesPieceByPieceAsTheServerSendsIt) {
  Counter received;
  HttpServer srv;
  srv.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // The library calls this provider again and again until the body is done. The piece number
    // lives inside the lambda, which has to be mutable for that reason.
    res.set_chunked_content_provider("text/event-stream", [&, i = 0](std::size_t, httplib::DataSink& sink) mutable {
      if (i == 3) {
        sink.done();
        return true;
      }
      // Each piece leaves only once the client holds the one before, so the
      // client must hand them over as they come rather than at the end.
      if (!received.wait_for(i, 10s)) return false;
      // piece0 leaves without waiting, as i is 0; piece1 waits for one bump and piece2 for two. If
      // the client held pieces back, the wait would run out and the body would break off.
      std::string piece = "piece" + std::to_string(i++);
      return sink.write(piece.data(), piece.size());
    });
  });

  int status = 0;
  std::string content_type;
  std::vector<std::string> pieces;
  auto r = Client().send_streaming(
      Request::get(srv.url("/stream")),
      [&](int s, const Headers& h) {
        status = s;
        // Copied into a string of the test's own, since the value is only a view into the headers
        // passed to this handler.
        content_type = h.get("content-type").value_or("");
        return true;
      },
      [&](std::string_view chunk) {
        // The chunk is a view as well, so it is copied before the bump lets the server send the
        // next piece.
        pieces.emplace_back(chunk);
        received.bump();
        return true;
      });
  ASSERT_TRUE(r) << r.error().long_form();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  // The exact split can be expected here because no piece is sent before the last one was
  // received, so two can never arrive joined.
  EXPECT_THAT(pieces, ElementsAre("piece0", "piece1", "piece2"));
}

TEST(HttpStreaming, HandlerReturningFalseCancels) {
  HttpServer srv;
  srv.server().Get("/stream", [&srv](const httplib::Request&, httplib::Response& res) {
    srv.stream(res, {"one", "two", "three"});
  });
  Client client;
  const Request req = Request::get(srv.url("/stream"));

  int chunks = 0;
  auto stop_at_headers = client.send_streaming(
      req, [](int, const Headers&) { return false; },
      [&](std::string_view) {
        ++chunks;
        return true;
      });
  ASSERT_FALSE(stop_at_headers);
  EXPECT_EQ(stop_at_headers.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(chunks, 0);

  // The header handler may be null; the transfer then goes straight on to the chunks. The count is
  // still 0 at this point, so the 1 below means that no chunk was delivered after the refusal.
  auto stop_at_first_chunk = client.send_streaming(
      req, nullptr,
      [&](std::string_view) {
        ++chunks;
        return false;
      });
  ASSERT_FALSE(stop_at_first_chunk);
  EXPECT_EQ(stop_at_first_chunk.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(chunks, 1);
}

// Routes for a server that goes quiet before or after sending its headers, and
// counts the requests that reached the quiet part.
struct QuietServer {
  Counter quiet;
  // Declared after the counter, so it is destroyed first: the handlers use the counter for as long
  // as the server lives.
  HttpServer srv;
  QuietServer() {
    srv.server().Get("/before-headers", [this](const httplib::Request&, httplib::Response& res) {
      quiet.bump();
      // The hour is only an upper bound; the wait ends when the server stops, so the test's end is
      // not held up.
      srv.wait_for_stop(1h);
      res.set_content("too late", "text/plain");
    });
    srv.server().Get("/after-headers", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink&) {
        // The provider runs only after the headers have been written, so a bump here means that
        // the quiet began behind them.
        quiet.bump();
        srv.wait_for_stop(1h);
        return false;
      });
    });
    // A byte every 20 ms, forever: never stalls, never finishes.
    srv.server().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        // Goes on while the write succeeds and no stop is seen, so the server can still shut down.
        return sink.write(".", 1) && !srv.wait_for_stop(20ms);
      });
    });
  }
};

TEST(HttpTimeouts, StallFailsWhenTheServerGoesQuiet) {
  QuietServer quiet;
  Client client;
  for (const char* path : {"/before-headers", "/after-headers"}) {
    SCOPED_TRACE(path);
    Request req = Request::get(quiet.srv.url(path));
    // The two limits lie a hundredfold apart, so there is no doubt which one ended the wait.
    req.timeouts.stall = 300ms;
    req.timeouts.total = 30s;
    auto r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_THAT(r.error().message(), HasSubstr("stall time-out")) << "not the total limit";
  }
}

TEST(HttpTimeouts, TotalLimitEndsATransferThatNeverStalls) {
  QuietServer quiet;
  Request req = Request::get(quiet.srv.url("/trickle"));
  // The reverse of the test above: a byte every 20 ms never comes near a stall of 30 s, which
  // leaves only the total limit to end the transfer.
  req.timeouts.stall = 30s;
  req.timeouts.total = 500ms;
  std::size_t bytes = 0;
  auto r = Client().send_streaming(req, nullptr, [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_THAT(r.error().message(), HasSubstr("total time-out"));
  // Some bytes arrived, so the limit cut off a running transfer and not a connection attempt.
  EXPECT_GT(bytes, 0u);
}

// How soon the stop ends the wait is measured by bench/llm_cancellation.
TEST(HttpCancellation, StopTokenEndsAWaitOnASilentServer) {
  QuietServer quiet;
  Client client;
  int reached = 0;
  for (const char* path : {"/before-headers", "/after-headers"}) {
    SCOPED_TRACE(path);
    Request req = Request::get(quiet.srv.url(path));
    req.timeouts.stall = 30s;
    req.timeouts.total = 30s;
    std::stop_source source;
    req.stop = source.get_token();

    // One server serves both paths and its counter is never reset, so the second round must wait
    // for 2. Waiting for 1 again would succeed at once and stop the request too early.
    const int target = ++reached;
    // send_streaming() blocks this thread, so the stop has to come from another one, and only once
    // the server has gone quiet.
    std::thread stopper([&] {
      EXPECT_TRUE(quiet.quiet.wait_for(target, 10s));
      source.request_stop();
    });
    auto r = client.send_streaming(req, nullptr, ignore_chunk);
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable ends the program.
    stopper.join();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << "neither limit ended it";
    EXPECT_EQ(r.error().message(), "request cancelled");
  }
}

TEST(HttpCancellation, StoppedTokenFailsBeforeConnecting) {
  std::stop_source source;
  source.request_stop();
  // Nothing is expected to listen on this port, so an attempt to connect would give Unavailable.
  // Cancelled shows that the token was looked at first.
  Request req = Request::get("http://127.0.0.1:9/");
  req.stop = source.get_token();
  auto r = Client().send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace pelko::http
