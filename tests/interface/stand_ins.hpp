#pragma once
// The services a meeting's review reaches out to, played on loopback: the
// host of the diarization models (named to the application through
// --diarization-manifest) and a local Ollama server (its address saved as the
// summary model's endpoint).
//
//   StandIns stand_ins(dir.path());
//   launch_options_ = {"--diarization-manifest", stand_ins.manifest().string()};
//   // ... Ollama at stand_ins.url(), model "stand-in-llama:latest"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "builtin_ai/model_host.hpp"
#include "parakeet_engine/model_host.hpp"
#include "support/http_server.hpp"

namespace pelko::test {

class StandIns {
 public:
  // The one model the stand-in Ollama server lists.
  static constexpr const char* kOllamaModel = "stand-in-llama:latest";

  // Writes the diarization fixture models and their manifest into `dir` and
  // starts serving. The chat endpoint drafts a summary citing the first and
  // third transcript objects it is sent (so a transcript of fewer than three
  // segments gets an empty draft), and answers a question with a claim citing
  // the first passage.
  explicit StandIns(const std::filesystem::path& dir);

  const std::filesystem::path& manifest() const { return manifest_; }
  // The Ollama server's address, without a trailing slash.
  std::string url() const { return server_.url(""); }
  // The user message of every chat request so far.
  std::vector<std::string> chats() const;

 private:
  std::filesystem::path manifest_;
  std::string embedding_;
  std::string archive_;
  mutable std::mutex mu_;
  std::vector<std::string> users_;
  pelko::testing::HttpServer server_;
};

// The hosts of the first-run guide's two downloads, played on loopback: the
// Parakeet fixture model (it reads any speech as "hello world.") and a
// random-weight summary model for "qwen3.5:2b", the one the guide recommends
// for the machine of 8 GB that the launch options describe.
//
//   GuideHosts hosts(dir.path());
//   launch_options_ = hosts.launch_options();
class GuideHosts {
 public:
  // Whether the hosts can be reached: `unreachable` plays a machine without
  // the internet, every model address a loopback port where nothing listens
  // (a socket bound and held, never listening, so each connection is refused).
  enum class Reach { reachable, unreachable };

  // Writes the models, their manifests and the machine's figures into `dir`
  // and starts serving.
  explicit GuideHosts(const std::filesystem::path& dir, Reach reach = Reach::reachable);
  ~GuideHosts();
  GuideHosts(const GuideHosts&) = delete;
  GuideHosts& operator=(const GuideHosts&) = delete;

  // --parakeet-manifest, --builtin-ai-manifest and --proc-root with their files.
  const std::vector<std::string>& launch_options() const { return options_; }
  // Whether each host was asked for its files.
  bool parakeet_asked() const { return !parakeet_.requests().empty(); }
  bool summary_asked() const { return !summary_.ranges().empty(); }

 private:
  parakeet_engine::testing::ModelHost parakeet_;
  pelko::testing::ModelHost summary_;
  std::vector<std::string> options_;
  int refusing_socket_ = -1;
};

}  // namespace pelko::test
