#pragma once
// The speaker turns repository: the timed turns of anonymous speakers that a
// diarization pass found in a meeting, and when the last pass completed
// (`meetings.diarized_at`). Turns are derived data: a pass replaces all of a
// meeting's turns at once, and the rows carry no revision, author or soft
// deletion. Every statement is scoped to the caller's workspace.
//
// Failures are plain errors whose message is the text shown: one of the
// refusals named below (kind InvalidData or NotFound), or a database failure
// carrying the toolkit's error text and SQLite's result codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

struct SpeakerTurn {
  std::int64_t start_ms = 0;  // from the start of the recording
  std::int64_t end_ms = 0;
  std::string speaker_label;  // anonymous ("Speaker 1"), never a person's name
  // The diarizer's confidence in [0, 1]; none means not reported, which is
  // not the same as low.
  std::optional<double> confidence;

  bool operator==(const SpeakerTurn&) const = default;
};

// {"start_ms","end_ms","speaker_label","confidence"} in this order;
// `confidence` null when absent.
nlohmann::ordered_json to_json(const SpeakerTurn& turn);

class SpeakerTurnRepository {
 public:
  // Replaces every turn of the meeting with `turns` (each under a new id) and
  // sets the meeting's `diarized_at`, all in one transaction and with one time
  // value; the meeting's `rev`, `updated_at` and `updated_by` stay, since a
  // diarization pass is not an edit of the meeting. Returns the number of
  // turns stored. Refused before any statement: a blank meeting id ("meeting_id
  // cannot be empty"), the first turn whose end is not after its start
  // ("refusing to store a turn that ends before it starts (5 -> 5)") or whose
  // label is blank ("refusing to store a turn with no speaker label"); labels
  // are stored untrimmed. A meeting that is not in the caller's workspace, or
  // carries a deletion mark, is refused with "meeting <id> is not in this workspace" after an explicit
  // rollback (a failing rollback is reported instead). Other readers see the
  // old set of turns and `diarized_at` or the new one, never a mixture.
  static Result<std::size_t> replace_for_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                 std::string_view meeting_id, const std::vector<SpeakerTurn>& turns);

  // The meeting's turns ordered by start, ties by end (turns equal in both
  // come in no defined order). Empty for a meeting without turns or not in
  // the workspace. A row that cannot be read fails the whole list.
  static Result<std::vector<SpeakerTurn>> list_for_meeting(sql::Pool& pool, const AuthContext& ctx,
                                                           std::string_view meeting_id);

  // When the last pass completed, as stored; none when the meeting was never
  // diarized or is not in the workspace.
  static Result<std::optional<std::string>> get_diarized_at(sql::Pool& pool, const AuthContext& ctx,
                                                            std::string_view meeting_id);
};

}  // namespace pelko::database::repositories
