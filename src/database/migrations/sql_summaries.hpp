/*
 * Holds the SQL of four schema steps as compile-time strings; nothing runs here. The steps build
 * on each other: the second adds a column to the summaries table that the first creates, and the
 * third cleans up and indexes the learned_rules table of the second, so they have to be applied in
 * the order of the numbers in their names. The tables meetings, settings and summary_processes are
 * used but not created here, so they must exist before. The SQL comments lie inside the literals
 * and belong to the checksummed text.
 */
#pragma once
// Migrations of structured summaries, action items and learning. Every text
// here is checksummed as written; never edit one that has shipped.

#include <string_view>

namespace pelko::database::migrations::sql_text {

// Deleting a meeting row removes its summary and items by cascade, which SQLite does only while
// foreign keys are switched on. The UNIQUE on meeting_id also counts soft-deleted rows, so a
// summary with deleted_at set still holds its meeting's single place. The status columns have no
// CHECK: the database takes any text, and a wrong token shows up only when a reader parses it.
inline constexpr std::string_view k20260706000000_add_summaries_and_action_items = R"sql(-- Structured summary drafts (one per meeting) and action items. Nothing is born
-- approved: every status starts at 'draft'. Cited segment ids carry no foreign
-- key, so replacing a meeting's segments never deletes reviewed items.
CREATE TABLE IF NOT EXISTS summaries (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL UNIQUE REFERENCES meetings(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL DEFAULT 'local',
    status TEXT NOT NULL DEFAULT 'draft',
    model TEXT,
    template_id TEXT,
    sections TEXT NOT NULL,
    generated_at TEXT,
    approved_at TEXT,
    approved_by TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS action_items (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL DEFAULT 'local',
    text TEXT NOT NULL,
    assignee TEXT,
    due TEXT,
    status TEXT NOT NULL DEFAULT 'draft',
    source_chunk_id TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    original_text TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_summaries_workspace_meeting ON summaries(workspace_id, meeting_id);
CREATE INDEX IF NOT EXISTS idx_action_items_workspace_meeting ON action_items(workspace_id, meeting_id);
CREATE INDEX IF NOT EXISTS idx_action_items_workspace_status ON action_items(workspace_id, status);
)sql";

// The CREATE statements skip what exists already, but SQLite has no such form for ADD COLUMN, so
// running this text a second time fails on the duplicate column.
inline constexpr std::string_view k20260716000000_add_learning_system = R"sql(-- The append-only log of human review actions and the plain-language rules
-- learned from it. Rules have no meeting reference: they outlive the meetings
-- whose corrections produced them.
CREATE TABLE IF NOT EXISTS correction_events (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL DEFAULT 'local',
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    action TEXT NOT NULL,
    original_text TEXT,
    final_text TEXT,
    reason TEXT,
    block_type TEXT,
    section_title TEXT,
    template_id TEXT,
    model TEXT,
    source_chunk_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at TEXT
);

CREATE TABLE IF NOT EXISTS learned_rules (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL DEFAULT 'local',
    scope TEXT NOT NULL DEFAULT 'global',
    kind TEXT NOT NULL,
    rule_text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'proposed',
    origin TEXT NOT NULL,
    support_count INTEGER NOT NULL DEFAULT 0,
    evidence TEXT,
    signature TEXT,
    created_at TEXT NOT NULL,
    activated_at TEXT,
    activated_by TEXT,
    updated_at TEXT NOT NULL,
    updated_by TEXT,
    rev INTEGER NOT NULL DEFAULT 1,
    deleted_at TEXT
);

-- No default and no back-fill: NULL (nothing recorded) and '[]' (no rule applied) differ.
ALTER TABLE summaries ADD COLUMN applied_rules TEXT;

ALTER TABLE settings ADD COLUMN learningConfig TEXT;

CREATE INDEX IF NOT EXISTS idx_correction_events_workspace_meeting ON correction_events(workspace_id, meeting_id);
CREATE INDEX IF NOT EXISTS idx_correction_events_workspace_created ON correction_events(workspace_id, created_at);
CREATE INDEX IF NOT EXISTS idx_correction_events_workspace_action ON correction_events(workspace_id, action);
CREATE INDEX IF NOT EXISTS idx_learned_rules_workspace_status ON learned_rules(workspace_id, status);
CREATE INDEX IF NOT EXISTS idx_learned_rules_workspace_scope ON learned_rules(workspace_id, scope);
CREATE INDEX IF NOT EXISTS idx_learned_rules_workspace_signature ON learned_rules(workspace_id, signature);
)sql";

// The UPDATE has to come before the index, because a unique index cannot be built over duplicates.
// Rows are compared as (proposed flag, created_at, id), and a row is retired when a live twin has
// a smaller key. With a proposed rule from 1 May and an active one from 3 May the keys start with
// 1 and 0, so the active rule stays although it is younger. The row with the smallest key has no
// smaller twin, so one remains for each signature.
inline constexpr std::string_view k20260812000000_unique_live_rule_signatures = R"sql(-- A live rule's signature is unique in its workspace, so that two mining passes
-- that read the existing signatures at the same moment cannot both store the
-- same rule: the later insert finds the index and stores nothing. Rows that
-- such passes stored twice before are soft-deleted first, keeping per
-- signature the rule the user decided on (active or dismissed), then the oldest.
UPDATE learned_rules
SET deleted_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'),
    rev = rev + 1
WHERE signature IS NOT NULL AND deleted_at IS NULL AND EXISTS (
    SELECT 1 FROM learned_rules AS kept
    WHERE kept.workspace_id = learned_rules.workspace_id AND kept.signature = learned_rules.signature
      AND kept.deleted_at IS NULL AND kept.id <> learned_rules.id
      AND (CASE kept.status WHEN 'proposed' THEN 1 ELSE 0 END, kept.created_at, kept.id)
          < (CASE learned_rules.status WHEN 'proposed' THEN 1 ELSE 0 END, learned_rules.created_at, learned_rules.id));

CREATE UNIQUE INDEX IF NOT EXISTS idx_learned_rules_live_signature ON learned_rules(workspace_id, signature)
    WHERE signature IS NOT NULL AND deleted_at IS NULL;
)sql";

// Rows that exist already get NULL here, and in SQL run_id = ? is not true for NULL, so such a row
// matches no run by that test.
inline constexpr std::string_view k20261217000000_summary_run_identity = R"sql(-- The run that a pending summary process belongs to: a run that outlived a
-- cancel must not end the row of the run started after it.
ALTER TABLE summary_processes ADD COLUMN run_id TEXT;
)sql";

}  // namespace pelko::database::migrations::sql_text
