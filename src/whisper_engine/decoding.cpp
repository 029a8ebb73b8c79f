/*
 * Builds the whisper.cpp parameters for opening a model and for decoding audio. The language
 * preference is first split into a language and a translate flag, which the decoding parameters
 * then take over.
 */
#include "whisper_engine/decoding.hpp"

namespace pelko::whisper_engine {

whisper_context_params context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 128u * 1024u * 1024u;
  return params;
}

LanguageChoice choose_language(const std::optional<std::string>& language) {
  if (!language || *language == "auto") return {};
  // Translation is switched on only by this value, with the language left open; "de" gives German
  // without translation.
  if (*language == "auto-translate") return {std::nullopt, true};
  return {*language, false};
}

whisper_full_params decoding_params(const LanguageChoice& choice, DecodeFor use) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 2;
  p.beam_search.patience = 1.0f;
  // The pointer refers to the string inside `choice`, which must outlive the returned parameters
  // and stay unchanged while they are used. A null language makes whisper.cpp detect it.
  p.language = choice.language ? choice.language->c_str() : nullptr;
  p.translate = choice.translate;
  p.no_timestamps = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.token_timestamps = true;
  p.max_len = 200;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = use == DecodeFor::RecordingSegment ? 0.2f : 0.3f;
  p.max_initial_ts = 1.0f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.55f;
  return p;
}

}  // namespace pelko::whisper_engine
