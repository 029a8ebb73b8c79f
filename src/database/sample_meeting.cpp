/*
 * Turns a fixed set of sample tables into database rows for one workspace. The tables feed two
 * renderings: JSON of all sections, stored in the summaries row, and markdown of the approved
 * blocks and action items, stored inside a JSON object in the summary_processes row. Blocks and
 * action items refer to transcript segments by id, so the ids used in the tables must agree.
 * Seeding finishes both renderings before it opens the transaction, inserts the meeting row before
 * the rows that carry its id, and commits last, so a failed step never reaches the commit.
 */
#include "database/sample_meeting.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/sql/sql.hpp"

namespace pelko::database {

namespace {

const log::Logger kLog("app_lib::database::sample_meeting");

using repositories::DateTimeUtc;
using repositories::format_datetime_utc;

// Rows run in time order, in whole seconds from the start of the meeting, and may leave gaps:
// segment 07 ends at 300 and 08 starts at 360. Change the array size together with the rows,
// because a size larger than the row count still compiles and leaves entries with an empty id that
// seeding would insert.
constexpr std::array<SampleSegment, 14> kSegments{{
    {"sample-seg-01", 0, 18, "Okay, let's lock the Q3 launch. I'd rather slip a week than ship the old onboarding."},
    {"sample-seg-02", 20, 52, "Design can't finish until the final copy lands — Friday is the real deadline for that."},
    {"sample-seg-03", 55, 95, "Talvo will send the revised budget to finance before Thursday's review."},
    {"sample-seg-04", 100, 140, "Then we confirm the new date with vendors and move the weekly check-in to Thursday."},
    {"sample-seg-05", 145, 190, "Support is fine as long as the docs land two days before the public date."},
    {"sample-seg-06", 200, 240, "Let's not move the date twice — I'd rather cut scope than lose the launch momentum."},
    {"sample-seg-07", 250, 300, "Agreed. The revised budget is the gating item for finance this week."},
    {"sample-seg-08", 360, 410, "On vendors: they confirmed capacity but want the date in writing before Thursday."},
    {"sample-seg-09", 415, 470, "Marketing needs the final copy to lock the hero and the pricing page."},
    {"sample-seg-10", 480, 540, "Who owns the vendor confirmation so it doesn't fall through the cracks?"},
    {"sample-seg-11", 545, 600, "Rusko can own it. I'll take the copy hand-off with design."},
    {"sample-seg-12", 720, 770, "Good. So March 21, pending vendors, budget to finance Thursday, copy by Friday."},
    {"sample-seg-13", 775, 830, "One risk: the docs owner is still open — support flagged that."},
    {"sample-seg-14", 835, 900, "Let's assign that after the vendor call. Thanks everyone."},
}};

// Row order matters, since seeding stores it as the position column. The due value is free text
// such as "This week", not a date, and the last item has no assignee on purpose to show that case.
constexpr std::array<SampleActionItem, 4> kActionItems{{
    {"sample-action-01", "Send the revised budget to finance.", "Talvo", "Thu", "approved", "sample-seg-03"},
    {"sample-action-02", "Confirm the new launch date with vendors in writing.", "Rusko", "This week", "draft",
     "sample-seg-08"},
    {"sample-action-03", "Finalize the launch copy with design.", "Ilka", "Fri", "draft", "sample-seg-02"},
    {"sample-action-04", "Assign an owner for the docs / support hand-off.", std::nullopt, "After vendor call", "draft",
     "sample-seg-13"},
}};

// The views point at string literals, so copies of the blocks stay valid for the whole run. The
// states are mixed: b3 is edited and carries its earlier wording, b4 and b8 are drafts. Only b1,
// b2, b5, b6 and b7 therefore reach the markdown, and the risks section, whose single block is a
// draft, drops out of it.
std::vector<SampleSection> build_sections() {
  return {
      {"Overview",
       {
           {"sample-b1", "text", "approved", "sample-seg-01",
            "The team agreed to move the Q3 launch to March 21, pending vendor confirmation.", std::nullopt},
           {"sample-b2", "text", "approved", "sample-seg-02",
            "Design is blocked on the final launch copy until Friday, the real deadline.", std::nullopt},
           {"sample-b3", "text", "edited", "sample-seg-03",
            "The revised budget goes to finance before Thursday's review.", "Budget to finance."},
           {"sample-b4", "text", "draft", "sample-seg-01",
            "Onboarding will slip one week rather than ship the old flow to new users.", std::nullopt},
       }},
      {"Decisions",
       {
           {"sample-b5", "bullet", "approved", "sample-seg-12", "Launch moved to March 21 (pending vendor sign-off).",
            std::nullopt},
           {"sample-b6", "bullet", "approved", "sample-seg-04", "Weekly check-in moved to Thursday.", std::nullopt},
           {"sample-b7", "bullet", "approved", "sample-seg-06", "Cut scope before moving the date a second time.",
            std::nullopt},
       }},
      {"Risks & open questions",
       {
           {"sample-b8", "text", "draft", "sample-seg-13",
            "Docs must land two days before the public date — owner still open.", std::nullopt},
       }},
  };
}

std::string trim_end(std::string text) {
  // The empty test must come first, because back() on an empty string is undefined; text made only
  // of whitespace shrinks to an empty string.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Wraps a database failure of one seeding step in the step's name.
Error step_error(const sql::Error& error, std::string step) { return Error::wrap(error.to_error(), std::move(step)); }

}  // namespace

std::span<const SampleSegment> sample_segments() { return kSegments; }

const std::vector<SampleSection>& sample_sections() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this first initialization thread-safe.
  static const std::vector<SampleSection> sections = build_sections();
  return sections;
}

std::span<const SampleActionItem> sample_action_items() { return kActionItems; }

Result<std::string> sample_sections_json(const std::vector<SampleSection>& sections) {
  try {
    // An explicit array makes an empty input serialize as [] instead of null; the blocks array of
    // each section is created the same way. ordered_json keeps members in insertion order, where
    // the plain json type would sort them by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& section : sections) {
      nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
      for (const auto& b : section.blocks) {
        nlohmann::ordered_json block;
        block["id"] = b.id;
        block["type"] = b.type;
        block["content"] = b.content;
        block["source_chunk_id"] = b.source_chunk_id;
        block["status"] = b.status;
        // The member is left out, not written as null, when a block has no earlier wording; in the
        // sample only b3 has it.
        if (b.original_content) block["original_content"] = *b.original_content;
        blocks.push_back(std::move(block));
      }
      nlohmann::ordered_json s;
      s["title"] = section.title;
      s["blocks"] = std::move(blocks);
      out.push_back(std::move(s));
    }
    // dump() throws on text that is not valid UTF-8, which the handler below turns into an
    // InvalidData error.
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what(), ErrorKind::InvalidData);
  }
}

std::string sample_summary_markdown(const std::vector<SampleSection>& sections,
                                    std::span<const SampleActionItem> items) {
  std::vector<std::string> parts;
  for (const auto& section : sections) {
    std::string body;
    for (const auto& b : section.blocks) {
      // Edited blocks are skipped just like drafts and rejected ones.
      if (b.status != "approved") continue;
      // A bullet adds no blank line before itself, so consecutive bullets form one tight list.
      // Headings and plain text start with a newline, which sets them apart as their own
      // paragraphs. Types other than the three named here fall through to plain text.
      if (b.type == "bullet") {
        body += fmt::format("- {}\n", b.content);
      } else if (b.type == "heading1") {
        body += fmt::format("\n# {}\n", b.content);
      } else if (b.type == "heading2") {
        body += fmt::format("\n## {}\n", b.content);
      } else {
        body += fmt::format("\n{}\n", b.content);
      }
    }
    if (body.empty()) continue;
    parts.push_back(fmt::format("## {}\n{}", section.title, body));
  }
  // Items are not filtered by status, so drafts appear too. The first becomes "- Send the revised
  // budget to finance. — Talvo (due: Thu)"; the fourth, without an assignee, goes straight from
  // its text to "(due: After vendor call)".
  if (!items.empty()) {
    std::string part = "## Action items\n";
    for (const auto& item : items) {
      part += fmt::format("- {}", item.text);
      if (item.assignee) part += fmt::format(" — {}", *item.assignee);
      if (item.due) part += fmt::format(" (due: {})", *item.due);
      part += "\n";
    }
    parts.push_back(std::move(part));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each part already ends in a newline, so one more yields exactly one blank line between
    // parts.
    if (i > 0) joined += "\n";
    joined += parts[i];
  }
  return trim_end(std::move(joined));
}

Status seed_sample_meeting(sql::Pool& pool, const AuthContext& ctx, std::optional<DateTimeUtc> now) {
  const std::string& workspace = ctx.tenant_id;

  // The count is limited to this workspace, so the same sample id in another workspace does not
  // suppress the seed here.
  auto existing = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE workspace_id = ? AND id = ?",
                                                  workspace, kSampleMeetingId);
  if (!existing) return std::unexpected(step_error(existing.error(), "checking whether the sample meeting already exists"));
  if (*existing >= 1) {
    kLog.log(log::Level::Debug, "sample meeting already present; skipping seed", {{"meeting_id", kSampleMeetingId}});
    return {};
  }

  // The clock is read once, so the rows share one creation time even if the inserts take a while.
  const DateTimeUtc t = now ? *now : repositories::now_utc();
  const std::string t_text = format_datetime_utc(t);

  auto sections = sample_sections_json(sample_sections());
  if (!sections) return std::unexpected(Error::wrap(sections.error(), "serializing sample summary sections"));
  const std::string markdown = sample_summary_markdown(sample_sections(), sample_action_items());
  std::string result;
  // The result column receives an object of the form {"markdown": "..."}, not the bare markdown
  // text.
  try {
    nlohmann::ordered_json r;
    r["markdown"] = markdown;
    result = r.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::wrap(Error(e.what(), ErrorKind::InvalidData), "serializing sample summary sections"));
  }

  auto tx = pool.begin();
  if (!tx) return std::unexpected(step_error(tx.error(), "begin sample-seed transaction"));
  // The inserts have to go through this connection; sending one through the pool would put it
  // outside the transaction.
  sql::Connection& conn = tx->connection();

  if (auto r = conn.execute(
          "INSERT INTO meetings (id, workspace_id, title, created_at, updated_at, updated_by, rev, folder_path) "
          "VALUES (?, ?, ?, ?, ?, ?, 1, NULL)",
          kSampleMeetingId, workspace, kSampleMeetingTitle, t_text, t_text, ctx.user_id);
      !r) {
    return std::unexpected(step_error(r.error(), "inserting sample meeting"));
  }

  for (const auto& seg : kSegments) {
    // The segment's offset is added to the meeting time: with a start at 10:00:00, segment 08 at
    // 360 seconds gets 10:06:00. The created and updated columns keep the unshifted time.
    const std::string timestamp = format_datetime_utc(t + std::chrono::seconds(seg.start_seconds));
    // Converted to double so that the times and the duration are bound as floating-point values;
    // segment 08 gives 410.0 - 360.0 = 50.0.
    const double start = seg.start_seconds;
    const double end = seg.end_seconds;
    if (auto r = conn.execute(
            "INSERT INTO transcripts (id, workspace_id, meeting_id, transcript, timestamp, audio_start_time, "
            "audio_end_time, duration, created_at, updated_at, updated_by, rev) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
            seg.id, workspace, kSampleMeetingId, seg.text, timestamp, start, end, end - start, t_text, t_text,
            ctx.user_id);
        !r) {
      return std::unexpected(step_error(r.error(), fmt::format("inserting sample transcript segment {}", seg.id)));
    }
  }

  if (auto r = conn.execute(
          "INSERT INTO summaries (id, meeting_id, workspace_id, status, model, template_id, sections, generated_at, "
          "created_at, updated_at, updated_by, rev) "
          "VALUES (?, ?, ?, 'draft', NULL, NULL, ?, ?, ?, ?, ?, 1)",
          kSampleSummaryId, kSampleMeetingId, workspace, *sections, t_text, t_text, t_text, ctx.user_id);
      !r) {
    return std::unexpected(step_error(r.error(), "inserting sample structured summary"));
  }

  // Counts from 0 in table order, giving the four items positions 0 to 3.
  std::int64_t position = 0;
  for (const auto& item : kActionItems) {
    if (auto r = conn.execute(
            "INSERT INTO action_items (id, meeting_id, workspace_id, text, assignee, due, status, source_chunk_id, "
            "position, created_at, updated_at, updated_by, rev) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
            item.id, kSampleMeetingId, workspace, item.text, item.assignee, item.due, item.status,
            item.source_chunk_id, position, t_text, t_text, ctx.user_id);
        !r) {
      return std::unexpected(step_error(r.error(), fmt::format("inserting sample action item {}", item.id)));
    }
    ++position;
  }

  // No processing really took place, so start and end are the same instant and the processing time
  // is 0.0. The status is completed although the structured summary above is stored as a draft.
  if (auto r = conn.execute(
          "INSERT INTO summary_processes (meeting_id, workspace_id, status, created_at, updated_at, updated_by, rev, "
          "start_time, end_time, chunk_count, processing_time, result) "
          "VALUES (?, ?, 'completed', ?, ?, ?, 1, ?, ?, 1, 0.0, ?)",
          kSampleMeetingId, workspace, t_text, t_text, ctx.user_id, t_text, t_text, result);
      !r) {
    return std::unexpected(step_error(r.error(), "inserting sample summary process"));
  }

  if (auto r = tx->commit(); !r) return std::unexpected(step_error(r.error(), "commit sample-seed transaction"));

  // Logged only after the commit succeeded, so the message means the rows are stored.
  kLog.log(log::Level::Info, "seeded sample meeting for fresh install",
           {{"meeting_id", kSampleMeetingId}, {"segments", kSegments.size()}, {"actions", kActionItems.size()}});
  return {};
}

}  // namespace pelko::database
