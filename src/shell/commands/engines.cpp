// The speech engines' commands (Whisper, Parakeet, parallel processing) and the machine's
// resources they are sized by.
#include <vector>

#include "shell/commands/rows.hpp"
#include "common/folder_opener.hpp"
#include "parakeet_engine/commands.hpp"
#include "shell/services.hpp"
#include "transcription/update.hpp"
#include "whisper_engine/commands.hpp"
#include "whisper_engine/parallel_commands.hpp"
#include "whisper_engine/system_monitor.hpp"

namespace pelko::commands {
namespace {

// Chunk preparation and the parallel processor's commands.
std::vector<Command> parallel_processing_commands() {
  using namespace whisper_engine;
  // The rows share one processor state, reached through parallel_state(c), so a later pause, stop
  // or status call acts on what an earlier call set up or started. Chunk preparation is the
  // exception: it works on its arguments alone.
  return {
      {"prepare_audio_chunks", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(samples, c.f32_array("audioData"));
         PELKO_ARG(rate, c.u32("sampleRate"));
         // The duration is passed on still optional, so the choice made when it is absent belongs
         // to prepare_audio_chunks_command. The unit, milliseconds, is fixed by the argument's
         // name.
         PELKO_ARG(duration, c.optional_number("chunkDurationMs"));
         return reply_of(prepare_audio_chunks_command(samples, rate, duration));
       }},
      {"initialize_parallel_processor", Mode::Async,
       [](Call& c) -> Reply {
         // An absent worker count or memory budget stays absent on its way to the processor. No
         // default is filled in here, so an absent value can still be told from an explicit 0.
         PELKO_ARG(workers, c.optional_u64("maxWorkers"));
         PELKO_ARG(memory, c.optional_u64("memoryBudgetMb"));
         PELKO_ARG(state, parallel_state(c));
         PELKO_ARG(services, c.services());
         // The two lambdas hold their own copies of the Whisper and language pointers and don't
         // refer to the Call or to the local `services`, so they can still be called after this
         // handler has returned. The language is read when its lambda is called, not when the
         // processor is initialized, so a preference changed in between is picked up.
         return reply_of(initialize_parallel_processor(
             *state, workers, memory,
             whisper_transcriber_factory([slot = services->whisper] { return slot->create_unkept(); },
                                         [language = services->language] { return language->get(); })));
       }},
      {"start_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         // The chunks are handed to the processor as the JSON array the caller sent, and this
         // handler doesn't look into them. Their shape is a matter between the caller and
         // start_parallel_processing.
         PELKO_ARG(chunks, c.json_array("audioChunks"));
         PELKO_ARG(model, c.text("modelName"));
         PELKO_ARG(state, parallel_state(c));
         return reply_of(start_parallel_processing(*state, chunks, model));
       }},
      {"pause_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(pause_parallel_processing(*state));
       }},
      {"resume_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(resume_parallel_processing(*state));
       }},
      {"stop_parallel_processing", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(stop_parallel_processing(*state));
       }},
      {"get_parallel_processing_status", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(get_parallel_processing_status(*state));
       }},
      {"test_parallel_processing_setup", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         // This result becomes a Reply directly, without the reply_of that the other rows use.
         return test_parallel_processing_setup(*state);
       }},
  };
}

// The Whisper engine, the transcription language and status, and the resources it is sized by.
std::vector<Command> whisper_commands() {
  // Most rows work on services->whisper, the same object from which the parallel processor's
  // factory creates its transcribers. The three resource rows go through the parallel state
  // instead, because the system monitor lives there.
  return {
      {"set_language_preference", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(language, c.name("language"));
         PELKO_ARG(services, c.services());
         // The new preference is moved into the shared language holder. whisper_transcribe_audio
         // and the parallel transcribers read it from there, so setting it affects their later
         // reads. The Parakeet rows don't pass it on.
         return reply_of(services->language->set(std::move(language)));
       }},
      {"get_transcription_status", Mode::Sync,
       [](Call&) -> Reply { return Json(transcription::get_transcription_status()); }},
      {"whisper_init", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_init(*services->whisper));
       }},
      {"whisper_get_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_get_available_models(*services->whisper));
       }},
      {"whisper_has_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_has_available_models(*services->whisper));
       }},
      {"whisper_load_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // Loading gets the emitter, so it can send events while it works, besides the reply given
         // at the end.
         return reply_of(whisper_engine::whisper_load_model(*services->whisper, emitter_of(c), name));
       }},
      {"whisper_validate_model_ready", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_validate_model_ready(*services->whisper));
       }},
      {"whisper_transcribe_audio", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(samples, c.f32_array("audioData"));
         PELKO_ARG(services, c.services());
         // The language is not an argument of this command. It is read from the shared holder at
         // this moment, so a caller who wants another one must first call set_language_preference
         // and wait for its reply.
         return reply_of(
             whisper_engine::whisper_transcribe_audio(*services->whisper, samples, services->language->get()));
       }},
      {"whisper_download_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_download_model(*services->whisper, emitter_of(c), name));
       }},
      {"whisper_cancel_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // No emitter is passed here, whereas the Parakeet cancel command gets one. Code that
         // listens for events can't assume that the two engines behave alike on a cancel.
         return reply_of(whisper_engine::whisper_cancel_download(*services->whisper, name));
       }},
      {"whisper_delete_corrupted_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_delete_corrupted_model(*services->whisper, name));
       }},
      {"whisper_get_models_directory", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_get_models_directory(*services->whisper));
       }},
      {"whisper_is_model_loaded", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(whisper_engine::whisper_is_model_loaded(*services->whisper));
       }},
      {"whisper_get_current_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The result is kept in a local so that it can be moved into the reply, and it must not
         // be used after that. parakeet_get_current_model does the same.
         auto name = whisper_engine::whisper_get_current_model(*services->whisper);
         return reply_of(std::move(name));
       }},
      {"get_system_resources", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         // The monitor is dereferenced without a test, here and in the two rows below, so the
         // parallel state must be created with a monitor already in place.
         return reply_of(whisper_engine::get_system_resources(*state->system_monitor));
       }},
      {"check_resource_constraints", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(whisper_engine::check_resource_constraints(*state->system_monitor));
       }},
      {"calculate_optimal_workers", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(state, parallel_state(c));
         return reply_of(whisper_engine::calculate_optimal_workers(*state->system_monitor));
       }},
      {"open_models_folder", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         // The opener is passed in, so the engine's command doesn't pick the file manager itself.
         // The Parakeet folder command uses the same one, and a change in how folders open belongs
         // there.
         return reply_of(whisper_engine::open_models_folder(*services->whisper, common::file_manager_opener()));
       }},
  };
}

// The Parakeet engine.
std::vector<Command> parakeet_commands() {
  // The rows follow the Whisper ones closely, but on services->parakeet. The differences are a
  // separate retry command, a transcription that takes no language, and downloads that also get a
  // tray refresh.
  return {
      // Parakeet engine.
      {"parakeet_init", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_init(*services->parakeet));
       }},
      {"parakeet_get_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_get_available_models(*services->parakeet));
       }},
      {"parakeet_has_available_models", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_has_available_models(*services->parakeet));
       }},
      {"parakeet_validate_model_ready", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_validate_model_ready(*services->parakeet));
       }},
      {"parakeet_load_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_load_model(*services->parakeet, emitter_of(c), name));
       }},
      {"parakeet_transcribe_audio", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(samples, c.f32_array("audioData"));
         PELKO_ARG(services, c.services());
         // The samples are moved, so a long recording is not copied on its way to the engine.
         // `samples` must not be read after this; the Whisper row passes its own as an ordinary
         // variable instead.
         return reply_of(parakeet_engine::parakeet_transcribe_audio(*services->parakeet, std::move(samples)));
       }},
      {"parakeet_download_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // The download and the retry are both given tray_refresh(c) besides the emitter. A change
         // to what one of them receives most likely belongs in the other as well.
         return reply_of(
             parakeet_engine::parakeet_download_model(*services->parakeet, emitter_of(c), name, tray_refresh(c)));
       }},
      {"parakeet_retry_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(
             parakeet_engine::parakeet_retry_download(*services->parakeet, emitter_of(c), name, tray_refresh(c)));
       }},
      {"parakeet_cancel_download", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         // The emitter goes along here, so a cancel can be announced to the window as well as
         // answered.
         return reply_of(parakeet_engine::parakeet_cancel_download(*services->parakeet, emitter_of(c), name));
       }},
      {"parakeet_delete_corrupted_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(name, c.text("modelName"));
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_delete_corrupted_model(*services->parakeet, name));
       }},
      {"parakeet_get_models_directory", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_get_models_directory(*services->parakeet));
       }},
      {"parakeet_is_model_loaded", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::parakeet_is_model_loaded(*services->parakeet));
       }},
      {"parakeet_get_current_model", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         auto name = parakeet_engine::parakeet_get_current_model(*services->parakeet);
         return reply_of(std::move(name));
       }},
      {"open_parakeet_models_folder", Mode::Async,
       [](Call& c) -> Reply {
         PELKO_ARG(services, c.services());
         return reply_of(parakeet_engine::open_parakeet_models_folder(*services->parakeet, common::file_manager_opener()));
       }},
  };
}

}  // namespace

// The speech engines' commands.
std::vector<Command> engine_commands() {
  // The tables are joined in a fixed order: the 18 Whisper rows come first, at positions 0 to 17,
  // then the 14 Parakeet rows at 18 to 31 and the 8 parallel ones at 32 to 39, 40 in all. Names
  // are not compared while joining, so a new row needs a name that no other table uses.
  std::vector<Command> t = whisper_commands();
  // The loop keeps the temporary vector alive until it ends, so its elements can be bound by
  // reference and moved from. The handlers are thus handed over, not copied.
  for (auto& command : parakeet_commands()) t.push_back(std::move(command));
  for (auto& command : parallel_processing_commands()) t.push_back(std::move(command));
  return t;
}

}  // namespace pelko::commands
