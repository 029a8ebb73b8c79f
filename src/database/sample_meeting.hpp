#pragma once
// The sample meeting a fresh database starts with: a transcript of 14 segments,
// a structured summary draft with blocks in several review states, four action
// items and a finished summary whose markdown is built from the approved blocks
// and the action items.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "database/repositories/datetime.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/pool.hpp"

namespace pelko::database {

inline constexpr std::string_view kSampleMeetingId = "meeting-sample-0001";
inline constexpr std::string_view kSampleSummaryId = "summary-sample-0001";
inline constexpr std::string_view kSampleMeetingTitle = "Sample — Q3 launch planning";

struct SampleSegment {
  std::string_view id;
  int start_seconds;
  int end_seconds;
  std::string_view text;
};

struct SampleBlock {
  std::string_view id;
  std::string_view type;    // "text", "bullet", "heading1", "heading2"
  std::string_view status;  // "draft", "approved", "edited", "rejected"
  std::string_view source_chunk_id;
  std::string_view content;
  std::optional<std::string_view> original_content;
};

struct SampleSection {
  std::string_view title;
  std::vector<SampleBlock> blocks;
};

struct SampleActionItem {
  std::string_view id;
  std::string_view text;
  std::optional<std::string_view> assignee;
  std::optional<std::string_view> due;
  std::string_view status;
  std::string_view source_chunk_id;
};

std::span<const SampleSegment> sample_segments();
const std::vector<SampleSection>& sample_sections();
std::span<const SampleActionItem> sample_action_items();

// The sections as compact JSON: [{"title":..,"blocks":[{"id","type","content",
// "source_chunk_id","status"[,"original_content"]}]}], members in that order.
Result<std::string> sample_sections_json(const std::vector<SampleSection>& sections);

// Markdown of the approved blocks of each section (sections without one are
// left out) followed by every action item.
std::string sample_summary_markdown(const std::vector<SampleSection>& sections,
                                    std::span<const SampleActionItem> items);

// Inserts the sample meeting into the context's workspace, in one transaction,
// unless a meeting with its id is there already (soft-deleted or not). Every
// timestamp is `now` (the current time when not given). Failures carry the
// step that failed as their context message.
Status seed_sample_meeting(sql::Pool& pool, const AuthContext& ctx,
                           std::optional<repositories::DateTimeUtc> now = std::nullopt);

}  // namespace pelko::database
