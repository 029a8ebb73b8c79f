#pragma once
// The installed models as the Ollama command-line program lists them: the
// model list's fall-back when the local server cannot be asked.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "llm/ollama/ollama.hpp"
#include "platform/base/result.hpp"

namespace pelko::ollama {

struct CliListing {
  // The program, looked up on the search path unless it holds a '/'.
  std::string program = "ollama";
  // The search path the program is looked up on (and sees); none keeps ours.
  std::optional<std::string> search_path;
  // `ollama list` asks the server itself and waits as long as the server
  // does; past this limit the program (and its process group) is killed.
  std::chrono::milliseconds time_limit{std::chrono::seconds(10)};
};

// Runs `ollama list` (an argument vector, never a shell) and reads its table:
// the header line is skipped, each further line is split at runs of white
// space, a line of fewer than four words is skipped, and the words give
// name, id, size ("2.0" + " " + "GB") and modified (the rest joined by single
// blanks; empty for four words). Output is read as UTF-8 with ill-formed
// bytes replaced; CRLF line ends read as LF. Non-empty list in output order,
// or the text of:
//   NetworkError "Ollama CLI not found or not in PATH: {reason}"  (cannot start)
//   ServerError  "Ollama CLI error: {standard error}"            (non-zero exit)
//   ServerError  "Ollama CLI did not finish within {n} seconds"  (killed at the limit)
//   NoModels                                                       (no entry read)
// Logs nothing; holds no lock while the program runs.
Result<std::vector<OllamaModel>> list_ollama_models_via_cli(const CliListing& cli = {});

}  // namespace pelko::ollama
