#pragma once
// A meeting's structured summary from its stored transcript: the live
// segments read (redacted before anything leaves the machine), the learned
// guidance gathered, the model asked down the fall-back ladder, the draft
// and its action items stored in one transaction, and the result document
// the meeting's summary process completes with. The process row itself is
// left to the run, which writes every end of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "llm/completion.hpp"
#include "summary/templates/loader.hpp"

namespace pelko::summary {

struct StructuredSummaryInputs {
  std::string meeting_id;
  // The provider, model (also stored with the draft), key, endpoints and
  // sampling settings.
  llm::ProviderConfig provider;
  templates::Template tmpl;
  std::string template_id;
  std::string custom_prompt;  // may be empty
  // The English name of the summary's language; none writes it in English.
  std::optional<std::string> output_language;
  std::uint64_t token_threshold = 100000;
  std::optional<std::filesystem::path> app_data_dir;
};

// Why a generation produced no draft.
struct StructuredSummaryFailure {
  enum class Kind {
    // The redaction settings could not be read: the text is the one to store
    // ("Failed to load redaction configuration: {}").
    Settings,
    // The run's token fired during a model request.
    Cancelled,
    // Anything else: the reason, for the log only (it may quote a provider).
    Reason,
  };
  Kind kind = Kind::Reason;
  std::string text;
};

// The result document {"markdown": <the draft rendered>} once the draft and
// its action items are stored, or why there is none. `cancel` is the run's
// token.
std::expected<nlohmann::ordered_json, StructuredSummaryFailure> generate_structured_summary(
    sql::Pool& pool, const AuthContext& ctx, const StructuredSummaryInputs& inputs, std::stop_token cancel,
    const llm::LlmClientSettings& settings = {});

}  // namespace pelko::summary
