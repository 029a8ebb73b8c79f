/*
 * Builds the program's command line and environment, runs it to its end or its time limit, and
 * sorts its standard output into JSON lines and stray ones. invoke() fills an InvokeRun, and the
 * members then only search that record. lines and line_texts grow together, so an index into one
 * fits the other, which ok_keys() depends on. ok(), error() and ok_keys() find their line through
 * reply() and record a test failure carrying describe() when it lacks the wanted form.
 */
#include "support/invoke.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "support/test_time.hpp"

namespace pelko::test {

using nlohmann::json;

std::filesystem::path invoke_program() { return built_program("pelko-invoke"); }

const json* InvokeRun::reply(std::string_view command, std::size_t nth) const {
  for (const auto& line : lines) {
    if (line.is_object() && line.contains("command") && line["command"] == command) {
      if (nth == 0) return &line;
      --nth;
    }
  }
  return nullptr;
}

json InvokeRun::ok(std::string_view command, std::size_t nth) const {
  const json* r = reply(command, nth);
  EXPECT_TRUE(r && r->contains("ok")) << command << " #" << nth << "\n" << describe();
  return r && r->contains("ok") ? r->at("ok") : json();
}

std::string InvokeRun::error(std::string_view command, std::size_t nth) const {
  const json* r = reply(command, nth);
  EXPECT_TRUE(r && r->contains("error") && r->at("error").is_string()) << command << " #" << nth << "\n" << describe();
  return r && r->contains("error") && r->at("error").is_string() ? r->at("error").get<std::string>() : "";
}

std::vector<std::string> InvokeRun::ok_keys(std::string_view command, std::size_t nth) const {
  const json* r = reply(command, nth);
  EXPECT_TRUE(r && r->contains("ok") && r->at("ok").is_object()) << command << " #" << nth << "\n" << describe();
  if (!r || !r->contains("ok")) return {};
  // nlohmann::json keeps object keys sorted, so the printed order is gone from lines; the text is
  // parsed again as ordered_json. The pointer's distance from lines.data() is the index of that
  // text.
  const auto printed = nlohmann::ordered_json::parse(line_texts.at(static_cast<std::size_t>(r - lines.data())));
  std::vector<std::string> keys;
  for (const auto& [key, value] : printed.at("ok").items()) keys.push_back(key);
  return keys;
}

std::vector<json> InvokeRun::events(std::string_view event) const {
  std::vector<json> found;
  for (const auto& line : lines) {
    // An event line without a payload still counts, as a null value.
    if (line.is_object() && line.contains("event") && line["event"] == event) found.push_back(line.value("payload", json()));
  }
  return found;
}

std::vector<std::string> InvokeRun::dialogs() const {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.is_object() && line.contains("dialog") && line["dialog"].is_string()) found.push_back(line["dialog"]);
  }
  return found;
}

std::string InvokeRun::describe() const {
  std::string out = fmt::format("pelko-invoke exit status {}\n-- stdout --\n", status);
  for (const auto& line : lines) out += line.dump() + "\n";
  for (const auto& line : stray_lines) out += "(not JSON) " + line + "\n";
  out += "-- stderr --\n" + stderr_text;
  return out;
}

InvokeRun invoke(const UserProfile& profile, const std::vector<std::string>& steps, const InvokeOptions& options) {
  const std::string program = built_program(options.program).string();
  process::Command command(options.through.empty() ? program : options.through.front());
  // With through {"a", "b"} and the step "c", the command becomes: a b, the program's path, c.
  if (!options.through.empty()) {
    command.args(std::vector<std::string>(options.through.begin() + 1, options.through.end()));
    command.arg(program);
  }
  command.args(steps).stdin_null().new_process_group();
  profile.apply(command);
  if (options.dialog) command.env("PELKO_INVOKE_DIALOG", *options.dialog);
  else command.env_remove("PELKO_INVOKE_DIALOG");
  for (const auto& [name, value] : options.env) {
    if (value.empty()) command.env_remove(name);
    else command.env(name, value);
  }
  command.stdout_to(process::OutputMode::Capture).stderr_to(process::OutputMode::Capture);

  InvokeRun run;
  auto child = process::Child::spawn(command);
  if (!child) {
    run.stderr_text = "pelko-invoke did not start: " + child.error().long_form();
    return run;
  }
  auto status = child->wait_for(scaled(options.limit));
  // The limit ran out: the child is killed, then waited for, before its output is collected.
  if (!status) {
    (void)child->kill();
    status = child->wait();
  }
  auto output = child->collect_output(scaled(std::chrono::seconds(10)));
  // Only a normal exit replaces the initial -1.
  if (status->exited()) run.status = *status->code();
  run.stderr_text = std::move(output.stderr_data);
  std::size_t start = 0;
  const std::string& out = output.stdout_data;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // The last line may lack its newline. For {} and abc with a newline between them, the ends are
    // 2 and 6, and start becomes 7, which stops the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
      run.stray_lines.push_back(line);
    } else {
      run.lines.push_back(std::move(parsed));
      run.line_texts.push_back(line);
    }
  }
  return run;
}

}  // namespace pelko::test
