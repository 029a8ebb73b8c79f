#pragma once
// Runs pelko-invoke (the application's start-up without a window, then
// commands as steps) on a user profile, inside the test services' keyring
// session, and hands back its output as parsed JSON lines.
//
//   test::UserProfile profile;
//   auto run = test::invoke(profile, {"check_first_launch", "initialize_fresh_database",
//                                     R"(get_db_encryption_status)"});
//   ASSERT_EQ(run.status, 0) << run.describe();
//   EXPECT_EQ(run.reply("get_db_encryption_status")->at("ok").at("encrypted"), true);
//
// Runs on the same profile see the same database, settings and folders.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/user_profile.hpp"

namespace pelko::test {

struct InvokeRun {
  // The exit status; -1 when the program was killed or did not end in time.
  int status = -1;
  // Every line of standard output that is a JSON document, in order, and the
  // same lines as printed.
  std::vector<nlohmann::json> lines;
  std::vector<std::string> line_texts;
  // Standard output lines that are not JSON (there should be none).
  std::vector<std::string> stray_lines;
  std::string stderr_text;

  // The reply line ({"command":..., "ok"|"error":...}) of the nth call of
  // `command`, or null.
  const nlohmann::json* reply(std::string_view command, std::size_t nth = 0) const;
  // The answer of that call, or its error text. When the call did not answer
  // that way (or was not made), the test fails and these give null or "".
  nlohmann::json ok(std::string_view command, std::size_t nth = 0) const;
  std::string error(std::string_view command, std::size_t nth = 0) const;
  // The keys of that call's answer (an object) in the order they were printed.
  std::vector<std::string> ok_keys(std::string_view command, std::size_t nth = 0) const;
  // The payloads of every `event` line, in order.
  std::vector<nlohmann::json> events(std::string_view event) const;
  // The titles of the dialogs that were answered.
  std::vector<std::string> dialogs() const;
  // Everything, for a failure message.
  std::string describe() const;
};

struct InvokeOptions {
  // PELKO_INVOKE_DIALOG; unset: the default (unavailable).
  std::optional<std::string> dialog;
  // More environment for the program; an empty value removes the variable.
  std::map<std::string, std::string> env;
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
  // A program that runs pelko-invoke in its place, given pelko-invoke and the
  // steps after these arguments (a shell that redirects its output, say).
  std::vector<std::string> through;
  // The built program to run: "pelko-invoke", or "pelko-invoke-keyed" (the
  // same built with an analytics project key).
  std::string program = "pelko-invoke";
};

InvokeRun invoke(const UserProfile& profile, const std::vector<std::string>& steps, const InvokeOptions& options = {});

// The built pelko-invoke.
std::filesystem::path invoke_program();

}  // namespace pelko::test
