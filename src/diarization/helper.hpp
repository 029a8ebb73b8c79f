#pragma once
// The diarization helper: a program of our own beside the application that
// splits a prepared WAV file (16 kHz, mono, 32-bit float) into speaker turns
// with the two models. It is started once per run with
//   --audio FILE --segmentation FILE --embedding FILE --format json
// and writes one JSON document to its standard output:
//   {"turns": [{"start_ms", "end_ms", "speaker_label", "confidence"?}], "speakers": N}
// On failure it exits non-zero and explains itself on standard error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/speaker_turn.hpp"
#include "platform/base/result.hpp"

namespace pelko::diarization {

using SpeakerTurn = database::repositories::SpeakerTurn;

struct HelperOutput {
  std::vector<SpeakerTurn> turns;  // in the helper's order, labels untrimmed
  std::int32_t speakers = 0;
};

// Where the lookup gets its facts; the default reads the process environment
// and /proc/self/exe.
struct HelperLookup {
  std::function<std::optional<std::string>(const std::string&)> env;
  std::function<Result<std::filesystem::path>()> executable;
  static HelperLookup process();
};

// The helper's target-triple name, tried before the plain one.
inline constexpr std::string_view kHelperTriple = "x86_64-unknown-linux-gnu";

// $PELKO_DIARIZE_HELPER when set and not empty decides alone: an existing
// regular file (links followed) or "PELKO_DIARIZE_HELPER points at a file that
// does not exist: <path>". Otherwise, beside our executable,
// "diarize-helper-<triple>" and then "diarize-helper"; neither is
// "diarize-helper not found. Looked at <a> and <b>. Set PELKO_DIARIZE_HELPER
// for a development build." Also "locate our own executable" (cause: why) and
// "executable has no parent directory".
Result<std::filesystem::path> locate_diarize_helper(const HelperLookup& lookup = HelperLookup::process());

struct HelperLimits {
  // The run is stopped (the helper's whole process group) after this long.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // Standard output longer than this is not kept, and the run fails.
  std::size_t max_stdout = std::size_t{32} << 20;
  // Only this much of standard error is kept for the message.
  std::size_t max_stderr = std::size_t{64} << 10;
};

// Runs the helper with exactly the arguments above, standard input from
// /dev/null, and reads its output. Failures:
//   "run <helper>" (cause: why it could not be started)
//   "diarize-helper did not finish within <n> seconds"
//   "diarize-helper failed (exit code: 2): <standard error, trimmed>"
//   "diarize-helper failed (signal: 9): ..."
//   "diarize-helper wrote more than <n> bytes of output"
//   and those of parse_helper_output.
Result<HelperOutput> run_diarize_helper(const std::filesystem::path& helper, const std::filesystem::path& audio,
                                        const std::filesystem::path& segmentation,
                                        const std::filesystem::path& embedding, const HelperLimits& limits = {});

// Reads the whole standard output as one document (white space around it
// only): unknown keys ignored, a key given twice refused, "start_ms" and
// "end_ms" integers, "speakers" a 32-bit integer, "confidence" any number or
// null. Failures: "diarize-helper produced output we cannot read" over the
// reader's error; "diarize-helper returned a turn that ends before it starts
// (<start> -> <end>)" (equal values too); "diarize-helper returned a turn with
// no speaker label" (empty or white space only).
Result<HelperOutput> parse_helper_output(std::string_view text);

}  // namespace pelko::diarization
