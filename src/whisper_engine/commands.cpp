#include "whisper_engine/commands.hpp"

#include <mutex>

#include "platform/base/log.hpp"

namespace pelko::whisper_engine {
namespace {

const log::Logger kLog("app_lib::whisper_engine::commands");

std::mutex g_slot_mu;
std::shared_ptr<WhisperEngine> g_slot;

void send(const EmitEvent& emit, const char* event, const nlohmann::json& payload) {
  try {
    emit(event, payload);
  } catch (const std::exception& e) {
    kLog.error("Failed to emit {} event: {}", event, e.what());
  }
}

}  // namespace

std::shared_ptr<WhisperEngine> whisper_engine_slot() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

std::shared_ptr<WhisperEngine> fill_whisper_engine_slot(std::shared_ptr<WhisperEngine> engine) {
  std::lock_guard lock(g_slot_mu);
  if (!g_slot) g_slot = std::move(engine);
  return g_slot;
}

std::expected<void, std::string> whisper_load_model(const EmitEvent& emit, const std::string& model_name) {
  auto engine = whisper_engine_slot();
  if (!engine) return std::unexpected(std::string("Whisper engine not initialized"));
  send(emit, "model-loading-started", {{"modelName", model_name}});
  auto loaded = engine->load_model(model_name);
  if (loaded) {
    send(emit, "model-loading-completed", {{"modelName", model_name}});
    return {};
  }
  std::string message = "Failed to load model: " + loaded.error().long_form();
  nlohmann::ordered_json payload;
  payload["modelName"] = model_name;
  payload["error"] = message;
  send(emit, "model-loading-failed", nlohmann::json(payload));
  return std::unexpected(message);
}

std::expected<std::string, std::string> whisper_validate_model_ready() {
  auto engine = whisper_engine_slot();
  if (!engine) return std::unexpected(std::string("Whisper engine not initialized"));
  if (engine->is_model_loaded()) {
    if (auto name = engine->get_current_model()) return *name;
  }
  auto records = engine->discover_models();
  if (!records) return std::unexpected("Failed to discover models: " + records.error().long_form());
  for (const auto& r : *records) {
    if (!r.status.is_available()) continue;
    if (auto loaded = engine->load_model(r.name); !loaded) {
      return std::unexpected("Failed to load model " + r.name + ": " + loaded.error().long_form());
    }
    return r.name;
  }
  return std::unexpected(
      std::string("No Whisper models are available. Please download a model to enable transcription."));
}

std::expected<std::string, std::string> whisper_transcribe_audio(std::span<const float> samples,
                                                                 const std::optional<std::string>& language) {
  auto engine = whisper_engine_slot();
  if (!engine) return std::unexpected(std::string("Whisper engine not initialized"));
  auto text = engine->transcribe_audio(samples, language);
  if (!text) return std::unexpected("Transcription failed: " + text.error().long_form());
  return *text;
}

}  // namespace pelko::whisper_engine
