#pragma once
// A meeting's structured summary from its stored transcript: the live
// segments read (redacted before anything leaves the machine), the learned
// guidance gathered, the model asked down the fall-back ladder, the draft
// and its action items stored in one transaction, and the meeting's summary
// process completed, or cancelled with its earlier result restored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/sql/sql.hpp"
#include "shell/context.hpp"
#include "summary/llm_client/completion.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {

struct StructuredSummaryInputs {
  std::string meeting_id;
  // The provider, model (also stored with the draft), key, endpoints and
  // sampling settings.
  ProviderConfig provider;
  templates::Template tmpl;
  std::string template_id;
  std::string custom_prompt;  // may be empty
  std::uint64_t token_threshold = 100000;
  std::optional<std::filesystem::path> app_data_dir;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Done (the process row is in its final state: completed, cancelled, or
// failed because the redaction settings could not be read), or the failure
// text the run records; a failure stores nothing. `cancel` is the run's token.
std::expected<void, std::string> generate_structured_summary(sql::Pool& pool, const AuthContext& ctx,
                                                             const StructuredSummaryInputs& inputs,
                                                             std::stop_token cancel,
                                                             const LlmClientSettings& settings = {});

}  // namespace pelko::summary
