// A stand-in for llama-helper that plays the failures the real one never
// shows on purpose. It speaks the same protocol; what it does with a
// generation is written into the prompt as directives:
//   [[text T]]      reply with the text T (default: "fake reply")
//   [[error E]]     reply with the generation error E
//   [[delay MS]]    wait MS milliseconds before replying
//   [[crash]]       write half a reply, then die
//   [[stray]]       write a line that is no reply, and one with another id, first
//   [[after-next]]  hold this reply back until the next request is answered
//   [[reply JSON]]  reply with this JSON object (its "id" is filled in)
// The environment sets the rest:
//   FAKE_PING=pong|response|silent   how a ping is answered (pong)
//   FAKE_SHUTDOWN=exit|ignore        whether a stop request is obeyed (exit)
//   FAKE_LOG=file                    appends "start", "generate <model>", "ping", "shutdown" lines

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void log_line(const std::string& line) {
  const std::string path = env("FAKE_LOG", "");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << '\n';
}

void write_line(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

std::optional<std::string> directive(const std::string& prompt, const std::string& name) {
  const std::string open = "[[" + name;
  const auto at = prompt.find(open);
  if (at == std::string::npos) return std::nullopt;
  const auto end = prompt.find("]]", at);
  if (end == std::string::npos) return std::nullopt;
  std::string value = prompt.substr(at + open.size(), end - at - open.size());
  if (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

}  // namespace

int main() {
  log_line("start " + std::to_string(::getpid()));
  const std::string ping_mode = env("FAKE_PING", "pong");
  const bool obey_shutdown = env("FAKE_SHUTDOWN", "exit") == "exit";
  std::optional<std::string> held;

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const std::string type = request.value("type", "");
    const auto id = request.contains("id") ? request["id"] : nlohmann::json(nullptr);
    if (type == "shutdown") {
      log_line("shutdown");
      if (obey_shutdown) return 0;
      continue;
    }
    if (type == "ping") {
      log_line("ping");
      if (ping_mode == "pong") write_line(nlohmann::json{{"type", "pong"}, {"id", id}}.dump());
      if (ping_mode == "response") {
        write_line(nlohmann::json{{"type", "response"}, {"id", id}, {"text", ""}, {"error", nullptr}}.dump());
      }
      continue;
    }
    if (type != "generate") continue;
    const std::string prompt = request.value("prompt", "");
    log_line("generate " + request.value("model_path", ""));

    if (auto ms = directive(prompt, "delay")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(*ms)));
    if (directive(prompt, "crash")) {
      std::cout << R"({"type":"response","id":)" << id.dump() << R"(,"te)" << std::flush;
      std::_Exit(3);
    }
    if (directive(prompt, "stray")) {
      write_line("this is no reply");
      write_line(nlohmann::json{{"type", "response"}, {"id", 999999}, {"text", "not yours"}, {"error", nullptr}}.dump());
    }
    nlohmann::json reply{{"type", "response"}, {"id", id}, {"text", "fake reply"}, {"error", nullptr}};
    if (auto text = directive(prompt, "text")) reply["text"] = *text;
    if (auto error = directive(prompt, "error")) reply["error"] = *error;
    if (auto raw = directive(prompt, "reply")) {
      reply = nlohmann::json::parse(*raw);
      reply["id"] = id;
    }
    if (directive(prompt, "after-next")) {
      held = reply.dump();
      continue;
    }
    write_line(reply.dump());
    if (held) write_line(*std::exchange(held, std::nullopt));
  }
  return 0;
}
