/*
 * Turns the saved audio of a meeting into stored speaker turns and tells what can be offered for a
 * meeting. A run passes through a fixed chain: folder from the database, audio file, verified
 * models, helper, temporary WAV, helper output, database. Each step returns its error at once, and
 * the stored turns are replaced only at the end, so an earlier failure leaves them as they were.
 * One mutex guards both the download flag and the set of running meetings; it is held just to
 * change them, not during the long work. Availability follows the same folder and audio lookup but
 * starts no run.
 */
#include "diarization/service.hpp"


#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "audio/decoder.hpp"
#include "platform/base/log.hpp"
#include "platform/files/open.hpp"
#include "platform/paths/paths.hpp"
#include "platform/paths/private_files.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;
using database::repositories::SpeakerTurnRepository;

const log::Logger kLog("app_lib::diarization::service");

// Order is precedence: with both audio.mp4 and audio.wav in a folder, audio.mp4 is taken.
constexpr std::array<std::string_view, 10> kAudioNames{"audio.mp4",     "audio.m4a", "audio.wav", "audio.mp3",
                                                       "audio.flac",    "audio.ogg", "recording.mp4",
                                                       "audio.mkv",     "audio.webm", "audio.wma"};
// Kept in lower case and without the dot, the form audio_extension brings a name to before it
// searches here.
constexpr std::array<std::string_view, 10> kAudioExtensions{"mp4", "m4a", "wav", "mp3", "ogg",
                                                            "aac", "mkv", "wma", "flac", "webm"};

// A regular file itself, not a link to one: a link in a recording folder
// could send the decoder anywhere.
bool plain_file(const fs::path& p) {
  // symlink_status looks at the link itself where status would follow it. A missing or unreadable
  // path gives a type other than regular, so it counts as no file and ec needs no check.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool audio_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // A name without an extension gives "" and one ending in a dot gives "."; neither leaves
  // anything to compare. "Talk.MP3" gives ".MP3", then "MP3", then "mp3", which matches.
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // of non-ASCII names can be where char is signed.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kAudioExtensions, ext) != kAudioExtensions.end();
}

// The prepared audio of one run, removed when the run ends.
class ScratchFile {
 public:
  static Result<ScratchFile> create(const fs::path& dir) {
    // Created exclusively, mode 0600: nobody else can have it open or have
    // put a link in its place.
    auto made = files::create_unique_file(dir, "pelko-diarize-", ".wav");
    if (!made) return fail(Error::wrap(Error::from_errno(made.error()), "create temporary audio file"));
    return ScratchFile(std::move(*made));
  }
  // Emptying the source's path hands over the duty to delete: the destructor of the moved-from
  // object then removes nothing, and the file survives being returned through Result.
  ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The runtime folder is used as it is, while the cache folder is created first, since it may not
// exist yet.
Result<fs::path> default_scratch_dir() {
  if (auto runtime = paths::runtime_dir()) return *runtime;
  auto cache = paths::app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  std::error_code ec;
  fs::create_directories(*cache, ec);
  if (ec) return fail(Error::wrap(Error::from_errno(ec.value()), "create " + cache->string()));
  return *cache;
}

// The meeting's folder path; none for no row or a NULL column.
Result<std::optional<std::string>> meeting_folder(sql::Pool& pool, const AuthContext& ctx, std::string_view id) {
  // Filtering by workspace as well makes a meeting of another workspace look the same as one that
  // does not exist.
  auto row = pool.query_optional("SELECT folder_path FROM meetings WHERE id = ? AND workspace_id = ?",
                                 [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }, id,
                                 ctx.tenant_id);
  if (!row) return fail(Error::wrap(row.error().to_error(), "read meeting"));
  // Two optionals are nested here: the outer is empty for no row, the inner for a NULL column.
  // Both become nullopt.
  return *row ? **row : std::nullopt;
}

}  // namespace

Result<fs::path> find_meeting_audio_file(const fs::path& folder) {
  for (auto name : kAudioNames) {
    const fs::path candidate = folder / name;
    if (plain_file(candidate)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> found;
  // A folder that cannot be opened sets ec, so the loop is skipped and the search ends in
  // NotFound. An error midway ends the loop too, and the files found up to then still count.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (audio_extension(p) && plain_file(p)) found.push_back(p);
  }
  if (found.empty()) return failf(ErrorKind::NotFound, "No audio file found in: {}", folder.string());
  // The listing order is the file system's; sorting makes the choice the same everywhere.
  std::ranges::sort(found, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return found.front();
}

// Failures are folded into "none" here; callers that need the reason use find_meeting_audio_file.
std::optional<fs::path> resolve_meeting_audio(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  auto audio = find_meeting_audio_file(*folder);
  if (!audio) return std::nullopt;
  return *audio;
}

DiarizationService::DiarizationService(fs::path models_dir, ServiceOptions options)
    : models_dir_(std::move(models_dir)), options_(std::move(options)) {}

ModelState DiarizationService::check_models() const { return diarization::check_models(models_dir_, options_.catalogue); }

Status DiarizationService::download_models() {
  {
    // The lock ends with this block, so diarize_meeting, which needs the same mutex, is not held
    // up for the length of a transfer.
    std::lock_guard lock(mu_);
    if (downloading_) return fail("diarization models are already being downloaded", ErrorKind::Unavailable);
    downloading_ = true;
  }
  auto result = diarization::download_models(models_dir_, options_.catalogue, options_.download);
  std::lock_guard lock(mu_);
  downloading_ = false;
  return result;
}

Result<std::size_t> DiarizationService::diarize_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                        std::string_view meeting_id) {
  // The newline keeps the two parts apart: without it, workspace "a" with meeting "bc" and
  // workspace "ab" with meeting "c" would share the key "abc" and block each other.
  const std::string key = ctx.tenant_id + "\n" + std::string(meeting_id);
  {
    std::lock_guard lock(mu_);
    // Testing and claiming are one step under the lock: insert reports false when the key is
    // already there, so two requests cannot both pass.
    if (!running_.insert(key).second) {
      return fail("speakers are already being identified for this meeting", ErrorKind::Unavailable);
    }
  }
  auto result = run(pool, ctx, meeting_id);
  std::lock_guard lock(mu_);
  running_.erase(key);
  return result;
}

Result<std::size_t> DiarizationService::run(sql::Pool& pool, const AuthContext& ctx, std::string_view meeting_id) {
  auto folder = meeting_folder(pool, ctx, meeting_id);
  if (!folder) return std::unexpected(folder.error());
  const auto audio = resolve_meeting_audio(*folder);
  if (!audio) return fail("this meeting has no saved audio, so speakers cannot be identified", ErrorKind::NotFound);

  // This hashes the model files on every run, so it comes after the cheaper folder and audio
  // lookups.
  const ModelState state = check_models();
  if (std::holds_alternative<NotDownloaded>(state)) {
    return fail("diarization models are not downloaded yet", ErrorKind::NotFound);
  }
  if (const auto* invalid = std::get_if<Invalid>(&state)) {
    return failf(ErrorKind::InvalidData, "diarization model {} failed verification: {}", invalid->file,
                 invalid->reason);
  }
  const Ready& models = std::get<Ready>(state);

  auto helper = options_.locate_helper();
  if (!helper) return std::unexpected(helper.error());

  auto dir = options_.scratch_dir ? Result<fs::path>(*options_.scratch_dir) : default_scratch_dir();
  if (!dir) return fail(Error::wrap(std::move(dir.error()), "create temporary audio file"));
  // Must stay in scope until the helper has finished reading; its destructor removes the file on
  // every return below.
  auto scratch = ScratchFile::create(*dir);
  if (!scratch) return std::unexpected(scratch.error());

  auto seconds = audio::prepare_audio_file_wav(*audio, scratch->path(), options_.resampling.get());
  if (!seconds) return std::unexpected(seconds.error());

  HelperLimits limits;
  limits.max_stdout = options_.helper_max_stdout;
  // Ninety seconds of audio with the default options allow 600,000 + 90 * 1.0 * 1000 = 690,000 ms.
  // The cast drops fractions of a millisecond.
  limits.timeout = options_.helper_base_time + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                   *seconds * options_.helper_time_per_audio * 1000.0));
  kLog.info("identifying speakers in {:.1f} s of audio", *seconds);
  auto output = run_diarize_helper(*helper, scratch->path(), models.segmentation, models.embedding, limits);
  if (!output) return std::unexpected(output.error());

  return SpeakerTurnRepository::replace_for_meeting(pool, ctx, meeting_id, output->turns);
}

Result<Availability> DiarizationService::availability(sql::Pool& pool, const AuthContext& ctx,
                                                      std::string_view meeting_id) const {
  auto folder = meeting_folder(pool, ctx, meeting_id);
  if (!folder) return std::unexpected(folder.error());
  auto diarized = SpeakerTurnRepository::get_diarized_at(pool, ctx, meeting_id);
  if (!diarized) return std::unexpected(diarized.error());
  // Tested before audio and models, so stored results stay available without touching the disk
  // folders. An empty turn list still counts as done, with 0 turns.
  if (*diarized) {
    auto turns = SpeakerTurnRepository::list_for_meeting(pool, ctx, meeting_id);
    if (!turns) return std::unexpected(turns.error());
    return Availability{AvailabilityStatus::Done, **diarized, turns->size()};
  }
  if (!resolve_meeting_audio(*folder)) return Availability{AvailabilityStatus::NoAudio};
  if (std::holds_alternative<Ready>(check_models())) return Availability{AvailabilityStatus::Ready};
  // Covers both NotDownloaded and Invalid; the reason for an invalid file is not passed on.
  return Availability{AvailabilityStatus::ModelsMissing};
}

Result<std::vector<SpeakerTurn>> DiarizationService::speaker_turns(sql::Pool& pool, const AuthContext& ctx,
                                                                   std::string_view meeting_id) {
  return SpeakerTurnRepository::list_for_meeting(pool, ctx, meeting_id);
}

}  // namespace pelko::diarization
