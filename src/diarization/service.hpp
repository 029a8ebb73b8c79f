#pragma once
// Speaker diarization of saved meetings: the models folder, one model download
// at a time, runs that turn a meeting's audio into stored speaker turns, and
// what the meeting page can offer for a meeting.
//
// A meeting is either not diarized (no `diarized_at`, no turns) or diarized
// (`diarized_at` set, zero or more turns). A successful run always leaves it
// diarized with exactly that run's turns; a failed run changes nothing.
// Errors are chains of context messages; the text shown is the whole chain
// (Error::long_form()).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "database/repositories/speaker_turn.hpp"
#include "diarization/helper.hpp"
#include "diarization/models.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::diarization {

// The meeting's audio: the first of "audio.mp4", "audio.m4a", "audio.wav",
// "audio.mp3", "audio.flac", "audio.ogg", "recording.mp4", "audio.mkv",
// "audio.webm", "audio.wma" that is a regular file of the folder; failing
// those, the first regular file by name (byte order) whose extension, in any
// letter case, is one of mp4 m4a wav mp3 ogg aac mkv wma flac webm. Links are
// never taken. "No audio file found in: <folder>" otherwise, and for a folder
// that cannot be listed.
Result<std::filesystem::path> find_meeting_audio_file(const std::filesystem::path& folder);

// The audio of an optional folder path: none for no path, a path that is not
// an existing folder, or a folder without audio.
std::optional<std::filesystem::path> resolve_meeting_audio(const std::optional<std::string>& folder);

enum class AvailabilityStatus { NoAudio, Ready, ModelsMissing, Done };

struct Availability {
  AvailabilityStatus status = AvailabilityStatus::NoAudio;
  std::string diarized_at;  // Done only
  std::size_t turns = 0;    // Done only
};

struct ServiceOptions {
  Catalogue catalogue = published_catalogue();
  DownloadLimits download;
  // The helper may run this long, plus `helper_time_per_audio` for every
  // second of audio.
  std::chrono::milliseconds helper_base_time{std::chrono::minutes(10)};
  double helper_time_per_audio = 1.0;
  std::size_t helper_max_stdout = HelperLimits{}.max_stdout;
  std::function<Result<std::filesystem::path>()> locate_helper = [] { return locate_diarize_helper(); };
  // Where the prepared audio of a run is written; by default the user's
  // runtime folder, else the application's cache folder.
  std::optional<std::filesystem::path> scratch_dir;
  // The workers a run's audio is resampled on; none: on the run's own thread.
  std::shared_ptr<runtime::ThreadPool> resampling;
};

class DiarizationService {
 public:
  explicit DiarizationService(std::filesystem::path models_dir, ServiceOptions options = {});

  DiarizationService(const DiarizationService&) = delete;
  DiarizationService& operator=(const DiarizationService&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const Catalogue& catalogue() const { return options_.catalogue; }

  ModelState check_models() const;

  // download_models (models.hpp) on the models folder. A second request while
  // one runs is refused at once with "diarization models are already being
  // downloaded", so two transfers never write the same part file.
  Status download_models();

  // Reads the meeting's folder ("read meeting: <database error>"), finds its
  // audio ("this meeting has no saved audio, so speakers cannot be
  // identified"), checks the models ("diarization models are not downloaded
  // yet", "diarization model <file> failed verification: <reason>"), finds
  // the helper, prepares the audio into a private temporary WAV file
  // ("pelko-diarize-XXXXXX.wav", created exclusively with mode 0600, removed
  // whatever the outcome; "create temporary audio file" over the system
  // error), runs the helper, and replaces the meeting's turns and
  // `diarized_at` in one transaction. The turns go only into a meeting that
  // still exists and is not deleted ("meeting <id> is not in this
  // workspace"). One run per meeting at a time: another request for it
  // meanwhile is refused with "speakers are already being identified for this
  // meeting". Returns the number of stored turns.
  Result<std::size_t> diarize_meeting(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id);

  // "done" from the database alone once the meeting is diarized (even when
  // audio or models are gone since); otherwise "noAudio", or, with audio,
  // "ready" or "modelsMissing" after checking the models folder. Failures:
  // "read meeting: <database error>", or the database error of the
  // diarized_at or turn read.
  Result<Availability> availability(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) const;

  // The meeting's stored turns, by start and then end.
  static Result<std::vector<SpeakerTurn>> speaker_turns(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id);

 private:
  Result<std::size_t> run(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id);

  std::filesystem::path models_dir_;
  ServiceOptions options_;
  std::mutex mu_;
  bool downloading_ = false;
  std::set<std::string> running_;  // "<workspace>\n<meeting>" of the runs under way
};

}  // namespace pelko::diarization
