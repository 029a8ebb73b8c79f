/*
 * Reads the stored redaction policy as a JSON reply and replaces it, both through
 * SettingsRepository. Each command logs its call, makes one repository call, then either fails
 * with a text for the interface or builds the reply. The two share no state of their own, so all
 * that links them is what the repository holds for the context.
 */
#include "api/redaction_commands.hpp"
#include "api/logger.hpp"

#include "database/repositories/settings.hpp"
#include "records/save_refusal.hpp"

namespace pelko::api {

using database::repositories::SettingsRepository;
using nlohmann::ordered_json;

Result<nlohmann::ordered_json> api_get_redaction_config(sql::Pool& pool, const AuthContext& ctx) {
  const auto& log = api_logger();
  log.info("api_get_redaction_config called");
  auto config = SettingsRepository::get_redaction_config(pool, ctx);
  if (!config) {
    log.error("Failed to get redaction config: {}", config.error().message());
    return fail("Failed to get redaction configuration: " + config.error().message());
  }
  // The terms are themselves what the user wants hidden, so their count stands in for them in the
  // log.
  log.info("Loaded redaction config: enabled={}, default_patterns={}, custom_terms={}", config->enabled,
           config->use_default_patterns, config->custom_terms.size());
  return ordered_json{{"enabled", config->enabled},
                      {"use_default_patterns", config->use_default_patterns},
                      {"custom_terms", config->custom_terms}};
}

Result<nlohmann::ordered_json> api_set_redaction_config(sql::Pool& pool, const AuthContext& ctx,
                                                        const database::repositories::RedactionConfig& config) {
  const auto& log = api_logger();
  log.info("api_set_redaction_config called: enabled={}, default_patterns={}, custom_terms={}", config.enabled,
           config.use_default_patterns, config.custom_terms.size());
  if (auto saved = SettingsRepository::save_redaction_config(pool, ctx, config); !saved) {
    log.error("Failed to save redaction config: {}", saved.error().message());
    // The log line above keeps the raw error, while the interface gets the wording of
    // save_failure_text, which names what was being saved. The read command passes its error text
    // on unchanged.
    return fail("Failed to save redaction configuration: " +
                records::save_failure_text("the redaction settings", saved.error()));
  }
  return ordered_json{{"message", "Redaction configuration saved"}, {"status", "success"}};
}

}  // namespace pelko::api
