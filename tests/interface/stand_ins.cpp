/*
 * Builds, for tests, loopback servers and the files that point an application at them. StandIns
 * generates model files, keeps the bytes it serves as members, and writes a manifest whose sizes
 * and hashes are computed from those same bytes; its chat handler picks a canned reply by the
 * marker found in the prompt and records the prompt under a mutex. GuideHosts serves two further
 * models and writes their manifests, a fake memory and processor reading, and the launch options
 * naming them all. In its unreachable mode only the addresses in the manifests change.
 */
#include "interface/stand_ins.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "diarization/conversation.hpp"
#include "fixtures/inference/gguf_model_file.hpp"
#include "parakeet_engine/engine_fixtures.hpp"
#include "support/digest.hpp"
#include "support/page_files.hpp"

namespace pelko::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The ids of the transcript objects a prompt carries after `marker`.
std::vector<std::string> ids_after(const std::string& user, const std::string& marker, const char* key) {
  std::vector<std::string> ids;
  const auto at = user.find(marker);
  if (at == std::string::npos) return ids;
  // Everything from the marker to the end of the message must be one JSON value. With exceptions
  // turned off, malformed text or trailing words give a discarded value, which is not an array, so
  // the result is empty.
  const json items = json::parse(user.substr(at + marker.size()), nullptr, false);
  if (!items.is_array()) return ids;
  for (const auto& item : items) {
    // Items without a string under `key` are skipped, so positions in the result count only the
    // items kept.
    if (item.contains(key) && item[key].is_string()) ids.push_back(item[key]);
  }
  return ids;
}

}  // namespace

StandIns::StandIns(const fs::path& dir) {
  pelko::testing::make_diarization_models(dir);
  const std::string segmentation = read_file(dir / "segmentation.onnx");
  embedding_ = read_file(dir / "embedding.onnx");
  archive_ = pelko::testing::segmentation_archive(segmentation);
  // The handlers capture `this` and read the member strings on each request, so both strings are
  // filled before the routes are added.
  server_.server().Get("/seg.tar.bz2", [this](const httplib::Request&, httplib::Response& r) {
    r.set_content(archive_, "application/octet-stream");
  });
  server_.server().Get("/embedding.onnx", [this](const httplib::Request&, httplib::Response& r) {
    r.set_content(embedding_, "application/octet-stream");
  });
  manifest_ = dir / "diarization-manifest.json";
  // "files" describes the models as they end up on disk, "sources" what is downloaded: the archive
  // has its own size and hash, and "members" maps a path inside it to the final file name. The
  // temporary stream closes at the end of the statement, so the manifest is complete from there
  // on.
  std::ofstream(manifest_) << json{
      {"files",
       {{{"file_name", "segmentation.onnx"},
         {"size", segmentation.size()},
         {"sha256", pelko::testing::sha256_hex(segmentation)}},
        {{"file_name", "embedding.onnx"},
         {"size", embedding_.size()},
         {"sha256", pelko::testing::sha256_hex(embedding_)}}}},
      {"sources",
       {{{"url", server_.url("/seg.tar.bz2")},
         {"size", archive_.size()},
         {"sha256", pelko::testing::sha256_hex(archive_)},
         {"members", {{{"member", "seg/model.onnx"}, {"file_name", "segmentation.onnx"}}}}},
        {{"url", server_.url("/embedding.onnx")},
         {"size", embedding_.size()},
         {"sha256", pelko::testing::sha256_hex(embedding_)},
         {"file_name", "embedding.onnx"}}}}}
                              .dump();

  server_.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(json{{"models",
                        {{{"name", kOllamaModel},
                          {"model", kOllamaModel},
                          {"size", 1319000000},
                          {"modified_at", "2026-12-01T10:00:00Z"},
                          {"digest", "a1b2c3"}}}}}
                      .dump(),
                  "application/json");
  });
  server_.server().Post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& r) {
    const auto body = json::parse(q.body);
    // The prompt is read from the second message; at() throws when there is none, and such a
    // request is not recorded.
    const std::string user = body.at("messages").at(1).at("content");
    std::string content = "{}";
    // With ids a, b, c the draft cites a and c, and the action item c. With only a and b the
    // passages are tried next, and without those the reply stays "{}".
    if (auto ids = ids_after(user, "TRANSCRIPT_JSON_ARRAY:\n", "id"); ids.size() >= 3) {
      content = json{{"sections",
                      {{{"title", "Summary"},
                        {"blocks",
                         {{{"type", "bullet"}, {"content", "The budget for the new office stays as planned."},
                           {"source_chunk_id", ids[0]}},
                          {{"type", "bullet"}, {"content", "The figures go out tomorrow."},
                           {"source_chunk_id", ids[2]}}}}}}},
                     {"action_items",
                      {{{"text", "Send the figures"}, {"source_chunk_id", ids[2]}, {"assignee", nullptr},
                        {"due", "tomorrow"}}}}}
                    .dump();
    } else if (auto passages = ids_after(user, "PASSAGES_JSON_ARRAY:\n", "source_chunk_id"); !passages.empty()) {
      content = json{{"claims", {{{"text", "Travel costs are checked before the board meets."},
                                  {"source_chunk_id", passages[0]}}}}}
                    .dump();
    }
    {
      // Recorded before the handler returns, so a client that has its reply will find its prompt
      // in chats().
      std::lock_guard lock(mu_);
      users_.push_back(user);
    }
    // The content is JSON text carried as a string, so a client parses twice: the response, then
    // the content.
    r.set_content(json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump(),
                  "application/json");
  });
}

std::vector<std::string> StandIns::chats() const {
  // The returned copy is made while the lock is still held, so a chat arriving meanwhile cannot
  // disturb it.
  std::lock_guard lock(mu_);
  return users_;
}

namespace {

// A loopback address that refuses every connection for as long as `fd` stays
// open: the socket is bound, so no one else gets the port, and never listens.
std::string refusing_address(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at zero for bind to choose a free one, and getsockname then reads back which
  // it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback port to refuse connections on");
  }
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// `url` with its scheme, host and port replaced by `origin`.
std::string moved_to(const std::string& url, const std::string& origin) {
  const auto path = url.find('/', url.find("//") + 2);
  return origin + (path == std::string::npos ? "/" : url.substr(path));
}

}  // namespace

GuideHosts::~GuideHosts() {
  // The descriptor stays -1 when the hosts are reachable, and then there is nothing to close.
  if (refusing_socket_ >= 0) ::close(refusing_socket_);
}

GuideHosts::GuideHosts(const fs::path& dir, Reach reach) {
  namespace pt = parakeet_engine::testing;
  // An empty string means reachable, and `address` then leaves each url as it is.
  const std::string refusing = reach == Reach::unreachable ? refusing_address(refusing_socket_) : "";
  const auto address = [&](const std::string& url) { return refusing.empty() ? url : moved_to(url, refusing); };
  const fs::path int8 = pt::generate_int8_hello_world(dir);
  for (auto f : parakeet_engine::INT8_LAYOUT) parakeet_.serve(std::string(f), read_file(int8 / f));
  json parakeet = json::object();
  for (const auto& [file, e] : parakeet_.manifest()) {
    // Size and hash stay those of the real file even when the url is moved to the refusing port.
    parakeet[pt::kV3][file] = {{"size", e.size}, {"sha256", e.sha256}, {"url", address(*e.url)}};
  }
  std::ofstream(dir / "parakeet.json") << parakeet.dump();

  pelko::testing::QwenModelOptions model;
  model.shape.n_ctx_train = 32768;
  pelko::testing::write_qwen3_model(dir / "summary.gguf", model);
  summary_.serve(read_file(dir / "summary.gguf"));
  const auto entry = summary_.manifest();
  std::ofstream(dir / "builtin.json")
      << json{{"qwen3.5:2b", {{"size", entry.size}, {"sha256", entry.sha256}, {"url", address(*entry.url)}}}}.dump();

  const fs::path machine = dir / "machine";
  fs::create_directories(machine);
  // The kernel's kB is 1024 bytes, so the total comes to 8,192,000,000 bytes.
  std::ofstream(machine / "meminfo") << "MemTotal:        8000000 kB\nMemFree:         4000000 kB\n"
                                        "MemAvailable:    6000000 kB\n";
  // The counters are fixed, so two readings of this file show no processor time passing.
  std::ofstream(machine / "stat") << "cpu  400 0 400 40000 0 0 0 0 0 0\ncpu0 100 0 100 10000 0 0 0 0 0 0\n";

  options_ = {"--parakeet-manifest", (dir / "parakeet.json").string(), "--builtin-ai-manifest",
              (dir / "builtin.json").string(), "--proc-root", machine.string()};
}

}  // namespace pelko::test
