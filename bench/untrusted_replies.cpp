// What a server that never stops sending costs the application: peak memory
// above idle for a 2 GiB model list and a 1 GiB chat reply, and the CPU time
// of a 100 MB Ollama pull stream without a line feed, each against a stand-in
// on 127.0.0.1 in this process. The bare equivalents, in the same process:
// the peak of reading the same bytes into nothing (the server's own cost),
// and the CPU time of the stand-in sending 100 MB to a reader that only
// counts them.
// Usage: bench_untrusted_replies model-list|chat|pull   (one case a process:
// the peak memory is the process's high-water mark)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "llm/completion.hpp"
#include "llm/model_list.hpp"
#include "llm/ollama/pull.hpp"
#include "llm/openai/models.hpp"
#include "platform/http/client.hpp"
#include "support/http_server.hpp"

namespace {

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Streams `total` bytes: `head`, then `fill` repeated, in 64 KiB writes.
void endless(httplib::Response& res, const pelko::testing::HttpServer& server, std::string head, char fill,
             std::uint64_t total, const char* type) {
  res.set_chunked_content_provider(type, [&server, head, fill, total, sent = std::uint64_t{0}](
                                             std::size_t, httplib::DataSink& sink) mutable {
    if (sent == 0) {
      sink.write(head.data(), head.size());
      sent = head.size();
    }
    const std::string block(64 * 1024, fill);
    while (sent < total && !server.stopping() && sink.is_writable()) {
      if (!sink.write(block.data(), block.size())) break;
      sent += block.size();
    }
    sink.done();
    return true;
  });
}

int model_list() {
  pelko::testing::HttpServer server;
  server.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    endless(res, server, R"({"data":[{"id":")", 'x', std::uint64_t{2} << 30, "application/json");
  });
  const double idle = peak_mib();
  std::string base = server.url("");
  base.pop_back();  // the address ends with a slash
  auto list = pelko::openai::openai_model_list(base);
  list.request.timeout = std::chrono::minutes(5);
  pelko::llm::ModelListCache<pelko::openai::OpenAIModel> cache;
  const auto started = std::chrono::steady_clock::now();
  auto models = pelko::llm::list_provider_models(list, std::string("sk-bench"), [] {
    return std::expected<std::optional<std::string>, std::string>(std::nullopt);
  }, cache);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("model list of 2 GiB: peak %.1f MiB above idle (idle %.1f MiB), %s after %.2f s\n", peak_mib() - idle,
              idle, models ? "fallback list" : "error", seconds);
  server.stop();
  return 0;
}

int chat() {
  pelko::testing::HttpServer server;
  server.server().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    endless(res, server, R"({"choices":[{"message":{"content":")", 'x', std::uint64_t{1} << 30, "application/json");
  });
  const double idle = peak_mib();
  pelko::llm::CompletionInputs in;
  in.provider = pelko::llm::LLMProvider::Ollama;
  in.model_name = "m";
  in.system_prompt = "s";
  in.user_prompt = "u";
  in.ollama_endpoint = server.url("");
  const auto started = std::chrono::steady_clock::now();
  auto reply = pelko::llm::send_completion_request(pelko::http::Client(), in, std::nullopt, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("chat reply of 1 GiB: peak %.1f MiB above idle (idle %.1f MiB), after %.2f s: %s\n", peak_mib() - idle,
              idle, seconds, reply ? "accepted" : reply.error().message().c_str());
  server.stop();
  return 0;
}

int pull() {
  constexpr std::uint64_t kTotal = 100'000'000;
  pelko::testing::HttpServer server;
  server.server().Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    endless(res, server, R"({"status":")", 'x', kTotal, "application/x-ndjson");
  });
  server.server().Get("/bare", [&](const httplib::Request&, httplib::Response& res) {
    endless(res, server, "", 'x', kTotal, "application/octet-stream");
  });

  double before = cpu_seconds();
  auto pulled = pelko::ollama::pull_ollama_model([](const std::string&, const nlohmann::json&) {}, "m",
                                                 server.url("").substr(0, server.url("").size() - 1));
  const double pull_cpu = cpu_seconds() - before;

  // The bare equivalent: the same stand-in's 100 MB read and dropped.
  before = cpu_seconds();
  std::uint64_t counted = 0;
  auto bare = pelko::http::Client().send_streaming(
      pelko::http::Request::get(server.url("/bare")), [](int, const pelko::http::Headers&) { return true; },
      [&](std::string_view chunk) {
        counted += chunk.size();
        return true;
      });
  const double bare_cpu = cpu_seconds() - before;
  std::printf("pull stream of 100 MB without a line feed: %.3f s CPU (%s)\n", pull_cpu,
              pulled ? "succeeded" : pulled.error().c_str());
  std::printf("bare: 100 MB read and counted (%llu bytes%s): %.3f s CPU\n", static_cast<unsigned long long>(counted),
              bare ? "" : ", failed", bare_cpu);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "model-list") return model_list();
  if (which == "chat") return chat();
  if (which == "pull") return pull();
  std::fprintf(stderr, "usage: %s model-list|chat|pull\n", argv[0]);
  return 2;
}
