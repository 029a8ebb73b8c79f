/*
 * Turns the custom endpoint, redaction and learning configurations into JSON text and back. Each
 * writer fills an object member by member and dumps it; each reader passes its text through one
 * shared parse step, then hands the fields to a function that builds the record. The redaction and
 * learning builders also serve entry points that take an already parsed value, so both routes
 * apply the same member rules. A failure at any step is returned as an error; fallback values are
 * left to the caller.
 */
#include "database/repositories/settings_documents.hpp"

#include "platform/base/json_optional.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/sql/key.hpp"

namespace pelko::database::repositories {

namespace json = strict_json;

namespace {

// Documents hold a handful of flat members: anything nested deeper than this
// is not one of ours.
constexpr json::ParseOptions kDocumentParse{.max_depth = 16};

// Runs `read` over the fields of `value` as the record `what`.
template <class T, class F>
Result<T> read_record(const json::Value& value, std::string_view what, std::size_t members, F&& read) {
  auto fields = json::Fields::of(value, what, members);
  if (!fields) return fail(std::move(fields.error()));
  return read(*fields);
}

// The same over the document `text`.
template <class T, class F>
Result<T> read_document(std::string_view text, std::string_view what, std::size_t members, F&& read) {
  auto value = json::parse(text, kDocumentParse);
  if (!value) return fail(std::move(value.error()));
  // The parsed tree is a local and ends with this call, so `read` must return a record that owns
  // its data.
  return read_record<T>(*value, what, members, std::forward<F>(read));
}

// All three members are required: a document without `custom_terms` fails as a whole instead of
// reading as an empty list.
Result<RedactionConfig> redaction_config_of(json::Fields& f) {
  auto enabled = f.required<bool>("enabled");
  // Tests whether the member was read, not its value: a stored false passes.
  if (!enabled) return fail(enabled.error());
  auto defaults = f.required<bool>("use_default_patterns");
  if (!defaults) return fail(defaults.error());
  auto terms = f.required<std::vector<std::string>>("custom_terms");
  if (!terms) return fail(terms.error());
  // Filled by position: swapping the two booleans would still compile.
  return RedactionConfig{*enabled, *defaults, std::move(*terms)};
}

}  // namespace

// A key present in `config` ends up in the returned text, so a caller that must keep it out of the
// database clears `apiKey` first, as `save_custom_openai_config` does.
Result<std::string> write_custom_openai_config(const CustomOpenAIConfig& config) {
  json::Value out = json::Value::object();
  out["endpoint"] = config.endpoint;
  out["apiKey"] = config.apiKey;
  out["model"] = config.model;
  out["maxTokens"] = config.maxTokens;
  out["temperature"] = json::optional_number(config.temperature);
  out["topP"] = json::optional_number(config.topP);
  auto text = json::dump(out);
  // Wiped only after the dump, which still needs it. The guard matters because the member holds a
  // string only when a key was given.
  if (config.apiKey) sql::wipe(out["apiKey"].get_ref<std::string&>());
  return text;
}

Result<CustomOpenAIConfig> read_custom_openai_config(std::string_view text) {
  // The 6 matches the members read below and has to change with them.
  return read_document<CustomOpenAIConfig>(
      text, "struct CustomOpenAIConfig", 6, [](json::Fields& f) -> Result<CustomOpenAIConfig> {
        CustomOpenAIConfig c;
        auto endpoint = f.required<std::string>("endpoint");
        if (!endpoint) return fail(endpoint.error());
        auto key = f.optional<std::string>("apiKey");
        if (!key) return fail(key.error());
        auto model = f.required<std::string>("model");
        if (!model) return fail(model.error());
        auto max_tokens = f.optional<std::int32_t>("maxTokens");
        if (!max_tokens) return fail(max_tokens.error());
        auto temperature = f.optional<float>("temperature");
        if (!temperature) return fail(temperature.error());
        auto top_p = f.optional<float>("topP");
        if (!top_p) return fail(top_p.error());
        c.endpoint = std::move(*endpoint);
        c.apiKey = std::move(*key);
        c.model = std::move(*model);
        c.maxTokens = *max_tokens;
        c.temperature = *temperature;
        c.topP = *top_p;
        return c;
      });
}

// The reader requires each of these members, so a name changed here must change there too.
Result<std::string> write_redaction_config(const RedactionConfig& config) {
  json::Value out = json::Value::object();
  out["enabled"] = config.enabled;
  out["use_default_patterns"] = config.use_default_patterns;
  out["custom_terms"] = config.custom_terms;
  return json::dump(out);
}

Result<RedactionConfig> read_redaction_config(std::string_view text) {
  return read_document<RedactionConfig>(text, "struct RedactionConfig", 3, redaction_config_of);
}

// Takes a value parsed elsewhere, so the depth limit of 16 is not applied here.
Result<RedactionConfig> redaction_config_from_json(const json::Value& value) {
  return read_record<RedactionConfig>(value, "struct RedactionConfig", 3, redaction_config_of);
}

// Writes all four members, even those equal to the defaults, so a later change of defaults leaves
// a saved choice as it was.
Result<std::string> write_learning_config(const LearningConfig& config) {
  json::Value out = json::Value::object();
  out["enabled"] = config.enabled;
  out["autoActivate"] = config.autoActivate;
  out["autoActivateMinSupport"] = config.autoActivateMinSupport;
  out["llmMinerEnabled"] = config.llmMinerEnabled;
  return json::dump(out);
}

namespace {

// Members left out take their defaults: {"enabled": false} turns learning off and keeps the other
// three defaults. One that cannot be read fails the whole document, which `read_learning_policy`
// answers with the disabled configuration.
Result<LearningConfig> learning_config_of(json::Fields& f) {
  const LearningConfig d = default_learning_config();
  auto enabled = f.optional<bool>("enabled");
  if (!enabled) return fail(enabled.error());
  auto auto_activate = f.optional<bool>("autoActivate");
  if (!auto_activate) return fail(auto_activate.error());
  auto min_support = f.optional<std::int64_t>("autoActivateMinSupport");
  if (!min_support) return fail(min_support.error());
  auto miner = f.optional<bool>("llmMinerEnabled");
  if (!miner) return fail(miner.error());
  return LearningConfig{enabled->value_or(d.enabled), auto_activate->value_or(d.autoActivate),
                        min_support->value_or(d.autoActivateMinSupport), miner->value_or(d.llmMinerEnabled)};
}

}  // namespace

Result<LearningConfig> read_learning_config(std::string_view text) {
  return read_document<LearningConfig>(text, "struct LearningConfig", 4, learning_config_of);
}

Result<LearningConfig> learning_config_from_json(const json::Value& value) {
  return read_record<LearningConfig>(value, "struct LearningConfig", 4, learning_config_of);
}

}  // namespace pelko::database::repositories
