/*
 * Finds the external diarization helper, runs it under time and output limits, and turns its JSON
 * into checked speaker turns. run_diarize_helper collects both output streams in CappedText
 * buffers, rules out a time-out, a failed exit and an overflow in that order, and only then passes
 * the text to parse_helper_output. That function reads the document through read_output and Turn,
 * then refuses turns whose times or label make no sense.
 */
#include "diarization/helper.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/run.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links
}

// Gives SpeakerTurn a from_json for the strict reader. The first field that cannot be read ends
// the reading with its error; just the confidence may be absent.
struct Turn {
  SpeakerTurn value;
  static Result<Turn> from_json(const strict_json::Value& v) {
    auto f = strict_json::Fields::of(v, "struct HelperTurn", 4);
    if (!f) return std::unexpected(f.error());
    auto start = f->required<std::int64_t>("start_ms");
    if (!start) return std::unexpected(start.error());
    auto end = f->required<std::int64_t>("end_ms");
    if (!end) return std::unexpected(end.error());
    auto label = f->required<std::string>("speaker_label");
    if (!label) return std::unexpected(label.error());
    auto confidence = f->optional<double>("confidence");
    if (!confidence) return std::unexpected(confidence.error());
    return Turn{{*start, *end, std::move(*label), *confidence}};
  }
};

Result<HelperOutput> read_output(const strict_json::Value& v) {
  auto f = strict_json::Fields::of(v, "struct HelperOutput", 2);
  if (!f) return std::unexpected(f.error());
  auto turns = f->required<std::vector<Turn>>("turns");
  if (!turns) return std::unexpected(turns.error());
  auto speakers = f->required<std::int32_t>("speakers");
  if (!speakers) return std::unexpected(speakers.error());
  HelperOutput out;
  out.speakers = *speakers;
  for (auto& t : *turns) out.turns.push_back(std::move(t.value));
  return out;
}

// Keeps the first `cap` bytes of a stream and notes whether more came.
struct CappedText {
  // Guards text and overflowed, which the stream callbacks write and run_diarize_helper reads; cap
  // is set before the run starts.
  std::mutex mu;
  std::string text;
  bool overflowed = false;
  std::size_t cap = 0;

  void take(std::string_view chunk) {
    std::lock_guard lock(mu);
    // The min keeps the unsigned subtraction from wrapping. With cap 10 and 8 bytes held, a chunk
    // of 5 has room for 2: these are kept and overflowed is set. A chunk that exactly fills the
    // room does not set it.
    const std::size_t room = cap - std::min(cap, text.size());
    if (chunk.size() > room) overflowed = true;
    text.append(chunk.substr(0, room));
  }
};

std::string render_status(const process::ExitStatus& status) {
  // A code of -1 comes out as 0xffffffff, through the cast to unsigned.
  if (auto code = status.code()) {
    // Codes with the top bit set read better in hexadecimal.
    if (*code < 0) return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(*code));
    return fmt::format("exit code: {}", *code);
  }
  if (auto signal = status.signal()) return fmt::format("signal: {}", *signal);
  return "unknown exit status";
}

}  // namespace

HelperLookup HelperLookup::process() {
  return {[](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            if (v == nullptr) return std::nullopt;
            return std::string(v);
          },
          [] { return paths::executable_path(); }};
}

Result<fs::path> locate_diarize_helper(const HelperLookup& lookup) {
  if (auto value = lookup.env("PELKO_DIARIZE_HELPER"); value && !value->empty()) {
    const fs::path path(*value);
    if (regular_file(path)) return path;
    return failf(ErrorKind::NotFound, "PELKO_DIARIZE_HELPER points at a file that does not exist: {}", *value);
  }
  auto exe = lookup.executable();
  if (!exe) return fail(Error::wrap(std::move(exe.error()), "locate our own executable"));
  const fs::path dir = exe->parent_path();
  // A bare file name has an empty parent, and joining onto it would search the current directory.
  if (dir.empty()) return fail("executable has no parent directory", ErrorKind::NotFound);
  const fs::path with_triple = dir / fmt::format("diarize-helper-{}", kHelperTriple);
  const fs::path plain = dir / "diarize-helper";
  for (const auto& candidate : {with_triple, plain}) {
    if (regular_file(candidate)) return candidate;
  }
  return failf(ErrorKind::NotFound,
               "diarize-helper not found. Looked at {} and {}. Set PELKO_DIARIZE_HELPER for a development build.",
               with_triple.string(), plain.string());
}

Result<HelperOutput> run_diarize_helper(const fs::path& helper, const fs::path& audio, const fs::path& segmentation,
                                        const fs::path& embedding, const HelperLimits& limits) {
  // Shared with the callbacks, so the buffers stay alive as long as either side holds them.
  auto out = std::make_shared<CappedText>();
  auto err = std::make_shared<CappedText>();
  out->cap = limits.max_stdout;
  err->cap = limits.max_stderr;
  process::Command command(helper.string());
  command.args({"--audio", audio.string(), "--segmentation", segmentation.string(), "--embedding", embedding.string(),
                "--format", "json"});
  command.stdin_null();
  command.stdout_to([out](std::string_view chunk) { out->take(chunk); });
  command.stderr_to([err](std::string_view chunk) { err->take(chunk); });
  // A time-out then stops whatever the helper started as well.
  command.new_process_group();

  auto ran = process::run(std::move(command), limits.timeout);
  if (!ran) return fail(Error::wrap(std::move(ran.error()), "run " + helper.string()));
  // Tested before the exit status, so that a run stopped at its limit is reported as a time-out
  // and not as a failed exit.
  if (ran->timed_out) {
    return failf(ErrorKind::Timeout, "diarize-helper did not finish within {:g} seconds",
                 std::chrono::duration<double>(limits.timeout).count());
  }
  std::lock_guard out_lock(out->mu);
  std::lock_guard err_lock(err->mu);
  if (!ran->status.success()) {
    const std::string stderr_text = common::to_valid_utf8(err->text);
    return failf(ErrorKind::Other, "diarize-helper failed ({}): {}", render_status(ran->status),
                 common::trim_white_space(stderr_text));
  }
  // Output that was cut would fail as broken JSON, so the overflow is reported in its place. An
  // overflow of standard error is no failure, as that text serves the message alone.
  if (out->overflowed) {
    return failf(ErrorKind::InvalidData, "diarize-helper wrote more than {} bytes of output", limits.max_stdout);
  }
  return parse_helper_output(common::to_valid_utf8(out->text));
}

Result<HelperOutput> parse_helper_output(std::string_view text) {
  auto doc = strict_json::parse(text);
  // A syntax error and a wrong shape end in the same outer message, with the cause beneath.
  Result<HelperOutput> out = doc ? read_output(*doc) : std::unexpected(doc.error());
  if (!out) return fail(Error::wrap(std::move(out.error()), "diarize-helper produced output we cannot read"));
  for (const auto& turn : out->turns) {
    // Zero length is refused as well: 1500 -> 1500 fails and 1500 -> 1501 passes. Order and
    // overlap between turns are not checked here.
    if (turn.end_ms <= turn.start_ms) {
      return failf(ErrorKind::InvalidData, "diarize-helper returned a turn that ends before it starts ({} -> {})",
                   turn.start_ms, turn.end_ms);
    }
    // Trimmed for the test alone; the label is returned as the helper wrote it.
    if (common::trim_white_space(turn.speaker_label).empty()) {
      return fail("diarize-helper returned a turn with no speaker label", ErrorKind::InvalidData);
    }
  }
  return out;
}

}  // namespace pelko::diarization
