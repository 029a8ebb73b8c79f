/*
 * Runs one short encode through encode_audio_ffmpeg before a recording begins and turns the
 * outcome into either nothing, meaning go ahead, or a sentence to show the person. Three
 * conditions are tested in order: a path must be given, a temporary folder must be made, and the
 * encode must succeed under the given limit. The folder belongs to a local object, so the trial's
 * output is cleared away on whichever return follows.
 */
#include "recording/ffmpeg_check.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/ffmpeg.hpp"
#include "platform/base/log.hpp"
#include "recording/encode.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::ffmpeg_check");

// The sample rate and length of the trial: what a checkpoint encodes, only shorter.
constexpr std::uint32_t kTrialRate = 48'000;
// 48,000 / 100 = 480 samples, which is 10 ms at this rate.
constexpr std::size_t kTrialSamples = kTrialRate / 100;

// A folder of our own under the temporary folder, removed with the object.
class TrialFolder {
 public:
  static Result<TrialFolder> make() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "pelko-ffmpeg-trial-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and
    // afterwards it holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(Error::wrap(Error::from_errno(errno), "Failed to make a temporary folder"));
    return TrialFolder(pattern);
  }
  // Emptying the source leaves one owner, so the folder is not deleted while the new object still
  // uses it.
  TrialFolder(TrialFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TrialFolder& operator=(TrialFolder&&) = delete;
  ~TrialFolder() {
    if (path_.empty()) return;
    // The error_code overload reports instead of throwing, which a destructor must not do; a
    // failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TrialFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace

std::optional<std::string> ffmpeg_refusal(const std::optional<std::filesystem::path>& ffmpeg,
                                          std::chrono::milliseconds limit) {
  if (!ffmpeg) {
    kLog.error("No FFmpeg: the recording is not started");
    return std::string(kFfmpegMissingForRecording);
  }
  auto folder = TrialFolder::make();
  if (!folder) {
    kLog.error("No folder for the FFmpeg trial: {}", folder.error().long_form());
    return "Pelko could not try FFmpeg: " + folder.error().long_form();
  }
  const std::vector<float> silence(kTrialSamples, 0.0f);
  auto encoded = encode_audio_ffmpeg(silence, kTrialRate, 1, folder->path() / "trial.mp4", ffmpeg, {}, limit);
  if (encoded) return std::nullopt;
  kLog.error("The FFmpeg at {} failed its trial encode: {}", ffmpeg->string(), encoded.error().long_form());
  // Paths compare as text here, so another spelling of the system's path gets the second advice.
  const std::string advice =
      *ffmpeg == std::filesystem::path(audio::kSystemFfmpeg)
          ? std::string("Install Debian's ffmpeg package again with \"sudo apt install --reinstall ffmpeg\", then "
                        "start the recording again.")
          : fmt::format("Remove {} so that Pelko uses Debian's ffmpeg package (\"sudo apt install ffmpeg\"), then "
                        "start Pelko again.",
                        ffmpeg->string());
  // What went wrong inside FFmpeg is the log's: the person needs what to do.
  return fmt::format("The FFmpeg at {} does not work, so Pelko cannot save the audio of a recording. {}",
                     ffmpeg->string(), advice);
}

}  // namespace pelko::recording
