// How soon a chat request that waits for a silent provider ends once its
// cancellation token fires (target: under 100 ms), against the bare
// equivalent run in the same process: a thread blocked on a condition
// variable with the same kind of token, woken by the same request_stop().
// Usage: bench_llm_cancellation [--rounds R]
// Prints the median, 99th percentile and worst latency of each and the ratio
// of the medians.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "llm/completion.hpp"
#include "support/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double median, p99, worst;
};

Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// Fires `source` once the request has reached the server (or the waiter is
// waiting), and returns when it fired.
Clock::time_point fire_after(std::stop_source& source, std::atomic<int>& arrived, int expected) {
  while (arrived.load() < expected) arrived.wait(arrived.load());
  const auto at = Clock::now();
  source.request_stop();
  return at;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }

  // Each cancelled request leaves its handler waiting until the server stops.
  rounds = std::clamp(rounds, 1, 60);
  std::atomic<int> arrived{0};
  pelko::testing::HttpServer* server = nullptr;
  pelko::testing::HttpServer silent([&](httplib::Server& s) {
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response&) {
      ++arrived;
      arrived.notify_all();
      server->wait_for_stop(std::chrono::hours(1));
    });
  });
  server = &silent;

  pelko::llm::LlmClientSettings settings;
  settings.hosts.openai = "http://127.0.0.1:" + std::to_string(silent.port());
  const pelko::http::Client client;

  std::vector<double> request_ms, bare_ms;
  for (int r = 0; r < rounds; ++r) {
    {
      std::stop_source source;
      pelko::llm::CompletionInputs in;
      in.provider = pelko::llm::LLMProvider::OpenAI;
      in.model_name = "m";
      in.cancel = source.get_token();
      Clock::time_point fired;
      std::thread t([&] { fired = fire_after(source, arrived, r + 1); });
      auto reply = pelko::llm::generate_completion(client, in, settings);
      const auto done = Clock::now();
      t.join();
      if (reply || reply.error().kind() != pelko::ErrorKind::Cancelled) {
        std::fprintf(stderr, "request was not cancelled\n");
        return 1;
      }
      request_ms.push_back(ms(done - fired));
    }
    {
      std::stop_source source;
      std::atomic<int> waiting{0};
      std::mutex mu;
      std::condition_variable_any cv;
      Clock::time_point fired;
      std::thread t([&] { fired = fire_after(source, waiting, 1); });
      {
        std::unique_lock lock(mu);
        waiting = 1;
        waiting.notify_all();
        cv.wait(lock, source.get_token(), [] { return false; });
      }
      const auto done = Clock::now();
      t.join();
      bare_ms.push_back(ms(done - fired));
    }
  }
  silent.stop();

  const Summary a = summarise(request_ms), b = summarise(bare_ms);
  std::printf("chat request cancel: median %.3f ms, p99 %.3f ms, worst %.3f ms (%d rounds)\n", a.median, a.p99,
              a.worst, rounds);
  std::printf("bare token wake-up:  median %.3f ms, p99 %.3f ms, worst %.3f ms\n", b.median, b.p99, b.worst);
  std::printf("ratio of medians: %.1f; target met: %s\n", a.median / std::max(b.median, 1e-6),
              a.worst < 100.0 ? "yes" : "no");
  return 0;
}
