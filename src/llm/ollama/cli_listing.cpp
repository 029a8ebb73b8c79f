/*
 * Runs the Ollama program and turns its printed table into model entries. Start failure, timeout
 * and a failing exit are each checked before the output is read, and an empty table is an error
 * too, so a successful result holds at least one model. The work is done in one blocking call and
 * nothing is kept afterwards.
 */
#include "llm/ollama/cli_listing.hpp"

#include <string_view>

#include <fmt/format.h>

#include "platform/process/command.hpp"
#include "platform/process/run.hpp"
#include "common/text.hpp"

namespace pelko::ollama {
namespace {

std::unexpected<Error> error(OllamaError::Kind kind, std::string detail = {}) {
  return fail(OllamaError{kind, std::move(detail)}.message());
}

std::vector<OllamaModel> read_table(std::string_view output) {
  std::vector<OllamaModel> models;
  bool header = true;
  while (!output.empty()) {
    const auto end = output.find('\n');
    // For a last line without a line feed, end is npos: substr takes all that remains and output
    // becomes empty, which ends the loop.
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (header) {
      header = false;  // the column titles, whatever they say
      continue;
    }
    const auto words = common::split_white_space(line);
    if (words.size() < 4) continue;
    // A line "llama3:8b 365c0bd3c000 4.7 GB 2 days ago" gives the size "4.7 GB" here, and the loop
    // below joins the rest to "2 days ago".
    OllamaModel m{std::string(words[0]), std::string(words[1]), fmt::format("{} {}", words[2], words[3]), {}};
    for (std::size_t i = 4; i < words.size(); ++i) {
      if (i > 4) m.modified += ' ';
      m.modified += words[i];
    }
    models.push_back(std::move(m));
  }
  return models;
}

}  // namespace

Result<std::vector<OllamaModel>> list_ollama_models_via_cli(const CliListing& cli) {
  process::Command command(cli.program);
  command.arg("list").stdin_null().new_process_group();
  if (cli.search_path) command.env("PATH", *cli.search_path);

  auto out = process::run(std::move(command), cli.time_limit);
  if (!out) {
    return error(OllamaError::Kind::NetworkError,
                 fmt::format("Ollama CLI not found or not in PATH: {}", out.error().message()));
  }
  // Tested before the exit status, since a program killed at the limit did not exit successfully
  // either and would be reported with the wrong text.
  if (out->timed_out) {
    // Counting in double keeps fractions: a limit of 1500 ms reads as 1.5 seconds, not 1.
    const auto seconds = std::chrono::duration<double>(cli.time_limit).count();
    return error(OllamaError::Kind::ServerError, fmt::format("Ollama CLI did not finish within {} seconds", seconds));
  }
  if (!out->status.success()) {
    return error(OllamaError::Kind::ServerError,
                 fmt::format("Ollama CLI error: {}", common::to_valid_utf8(out->stderr_data)));
  }
  auto models = read_table(common::to_valid_utf8(out->stdout_data));
  if (models.empty()) return error(OllamaError::Kind::NoModels);
  return models;
}

}  // namespace pelko::ollama
