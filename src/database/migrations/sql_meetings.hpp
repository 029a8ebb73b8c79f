/*
 * Supplies SQL as string literals, grouped by the tables concerned and not by the order of
 * execution, which comes from the versions in the migration list. The first text creates the base
 * tables, and later ones extend them with columns that are nullable or have a constant default, so
 * existing rows remain valid. SQL comments and whitespace inside a literal are part of the
 * checksummed bytes, so even rewording such a comment changes the digest. The search triggers rely
 * on the workspace_id and deleted_at columns added here, so those must come first.
 */
#pragma once
// Migrations of meetings, transcript segments, the summary run, the saved
// summary input, meeting notes and the two settings tables. Every text here is
// checksummed as written; never edit one that has shipped.

#include <string_view>

namespace pelko::database::migrations::sql_text {

// A meeting can have many transcripts rows but at most one row in summary_processes and one in
// transcript_chunks, because there meeting_id is the primary key. The ON DELETE CASCADE clauses
// take effect only on connections where SQLite's foreign key enforcement is on. Neither settings
// table refers to a meeting, so deleting meetings leaves them alone. IF NOT EXISTS keeps a table
// that is already there exactly as it is, without comparing its columns.
inline constexpr std::string_view k20250916100000_initial_schema = R"sql(-- Meetings, their transcript segments, the summary run of each meeting, the
-- transcript text handed to that run, and the two settings tables.
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS transcripts (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    transcript TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    summary TEXT,
    action_items TEXT,
    key_points TEXT
);

CREATE TABLE IF NOT EXISTS summary_processes (
    meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    error TEXT,
    result TEXT,
    start_time TEXT,
    end_time TEXT,
    chunk_count INTEGER DEFAULT 0,
    processing_time REAL DEFAULT 0.0,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS transcript_chunks (
    meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    meeting_name TEXT,
    transcript_text TEXT NOT NULL,
    model TEXT NOT NULL,
    model_name TEXT NOT NULL,
    chunk_size INTEGER,
    overlap INTEGER,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT
);

CREATE TABLE IF NOT EXISTS transcript_settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperApiKey TEXT,
    deepgramApiKey TEXT,
    elevenLabsApiKey TEXT,
    groqApiKey TEXT,
    openaiApiKey TEXT
);
)sql";

// The order of the steps matters: rows are copied before the old table is dropped, and the name
// settings is free only after the drop. INSERT ... SELECT pairs columns by position, so both lists
// must stay aligned, with the final NULL filling openRouterApiKey. Dropping the table cascades
// nowhere, since no foreign key in the initial schema points at settings.
inline constexpr std::string_view k20250920155811_add_openrouter_api_key = R"sql(-- Rebuild settings with the OpenRouter key column appended; every row and value is kept.
CREATE TABLE IF NOT EXISTS settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
);

INSERT INTO settings_new (
    id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, openRouterApiKey
)
SELECT id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, NULL
FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;
)sql";

// Segments saved earlier keep NULL in the three audio columns, so readers must cope with a missing
// position. SQLite has no IF NOT EXISTS for ADD COLUMN, so running this text twice fails on a
// duplicate column; the bookkeeping row is what prevents that.
inline constexpr std::string_view k20251006000000_add_audio_sync_fields = R"sql(-- The recording folder of a meeting and the audio position of each segment.
ALTER TABLE meetings ADD COLUMN folder_path TEXT;

ALTER TABLE transcripts ADD COLUMN audio_start_time REAL;
ALTER TABLE transcripts ADD COLUMN audio_end_time REAL;
ALTER TABLE transcripts ADD COLUMN duration REAL;
)sql";

// Must run after the settings rebuild of 20250920155811, which copies a fixed list of columns and
// would drop this one.
inline constexpr std::string_view k20251010153942_add_ollama_endpoint = R"sql(-- The Ollama server address chosen by the user.
ALTER TABLE settings ADD COLUMN ollamaEndpoint TEXT;
)sql";

// The backup sits in the meeting's single summary row, so there is room for one earlier result per
// meeting, and storing another replaces it. Both columns are NULL until a backup is written.
inline constexpr std::string_view k20251101000000_add_summary_backup = R"sql(-- The previous summary result, kept while a regeneration runs.
ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
)sql";

// The column is plain TEXT with no CHECK, so the database accepts malformed JSON, and validation
// is up to the code that reads or writes it.
inline constexpr std::string_view k20251105120000_add_custom_openai_config = R"sql(-- The custom OpenAI-compatible endpoint's configuration (JSON); its key lives in the credential store.
ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
)sql";

// Free text without a constraint; segments that existed before this migration have NULL here.
inline constexpr std::string_view k20251110000001_add_speaker_field = R"sql(-- Audio source label of a segment.
ALTER TABLE transcripts ADD COLUMN speaker TEXT;
)sql";

// With meeting_id as the primary key, a second plain INSERT for the same meeting fails, so saving
// again has to update or upsert. Either form of the notes may be NULL, independently of the other.
inline constexpr std::string_view k20251223000000_add_meeting_notes = R"sql(-- The user's own notes for a meeting, one row per meeting.
CREATE TABLE IF NOT EXISTS meeting_notes (
    meeting_id TEXT NOT NULL PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    notes_markdown TEXT,
    notes_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_meeting_notes_meeting_id ON meeting_notes(meeting_id);
)sql";

inline constexpr std::string_view k20251229000000_add_gemini_api_key = R"sql(-- Key column for a Gemini provider.
ALTER TABLE settings ADD COLUMN geminiApiKey TEXT;
)sql";

// SQLite accepts a NOT NULL column on a filled table only with a non-NULL default, which 'local'
// and 1 provide. In each table created_at must be filled before updated_at, which copies it: a
// segment whose meeting was created at 2026-01-05T10:00:00Z gets that value in both. The
// back-fills run once, so a later insert that omits these nullable timestamps stores NULL. The two
// settings tables receive a workspace and timestamps but no rev, updated_by or deleted_at. The
// indexes come last because they need workspace_id.
inline constexpr std::string_view k20260702000000_add_workspace_and_sync_columns = R"sql(-- Workspace scope and revision bookkeeping on every content and configuration
-- table. Additive only: existing rows take workspace 'local' and revision 1 from
-- the column defaults, and every back-fill only fills what is NULL.

ALTER TABLE meetings ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE meetings ADD COLUMN updated_by TEXT;
ALTER TABLE meetings ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE meetings ADD COLUMN deleted_at TEXT;

-- The timestamps stay nullable: a column added to existing rows cannot be
-- NOT NULL without a constant default.
ALTER TABLE transcripts ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE transcripts ADD COLUMN created_at TEXT;
ALTER TABLE transcripts ADD COLUMN updated_at TEXT;
ALTER TABLE transcripts ADD COLUMN updated_by TEXT;
ALTER TABLE transcripts ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE transcripts ADD COLUMN deleted_at TEXT;

-- A segment was created during its meeting (its own timestamp has no reliable
-- format); a segment without a meeting row gets the current time.
UPDATE transcripts
SET created_at = COALESCE(
    (SELECT m.created_at FROM meetings m WHERE m.id = transcripts.meeting_id),
    STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')
)
WHERE created_at IS NULL;

UPDATE transcripts SET updated_at = created_at WHERE updated_at IS NULL;

ALTER TABLE summary_processes ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE summary_processes ADD COLUMN updated_by TEXT;
ALTER TABLE summary_processes ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE summary_processes ADD COLUMN deleted_at TEXT;

ALTER TABLE transcript_chunks ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE transcript_chunks ADD COLUMN updated_at TEXT;
ALTER TABLE transcript_chunks ADD COLUMN updated_by TEXT;
ALTER TABLE transcript_chunks ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE transcript_chunks ADD COLUMN deleted_at TEXT;

UPDATE transcript_chunks SET updated_at = created_at WHERE updated_at IS NULL;

ALTER TABLE meeting_notes ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE meeting_notes ADD COLUMN updated_by TEXT;
ALTER TABLE meeting_notes ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;
ALTER TABLE meeting_notes ADD COLUMN deleted_at TEXT;

ALTER TABLE settings ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE settings ADD COLUMN created_at TEXT;
ALTER TABLE settings ADD COLUMN updated_at TEXT;

UPDATE settings SET created_at = STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE created_at IS NULL;
UPDATE settings SET updated_at = created_at WHERE updated_at IS NULL;

ALTER TABLE transcript_settings ADD COLUMN workspace_id TEXT NOT NULL DEFAULT 'local';
ALTER TABLE transcript_settings ADD COLUMN created_at TEXT;
ALTER TABLE transcript_settings ADD COLUMN updated_at TEXT;

UPDATE transcript_settings SET created_at = STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE created_at IS NULL;
UPDATE transcript_settings SET updated_at = created_at WHERE updated_at IS NULL;

CREATE INDEX IF NOT EXISTS idx_meetings_workspace_created ON meetings(workspace_id, created_at);
CREATE INDEX IF NOT EXISTS idx_transcripts_workspace_meeting ON transcripts(workspace_id, meeting_id);
)sql";

inline constexpr std::string_view k20260704000000_add_redaction_config = R"sql(-- The workspace's redaction policy (JSON); NULL keeps redaction disabled.
ALTER TABLE settings ADD COLUMN redactionConfig TEXT;
)sql";

// Equality on meeting_id and workspace_id leaves the entries sorted by audio_start_time, so a page
// after position 1200.5 starts with one seek and reads on from there. SQLite considers a partial
// index only when the query's own WHERE implies its condition, so a query must say deleted_at IS
// NULL to benefit. NULL positions sort first in ascending order.
inline constexpr std::string_view k20261219000000_index_live_transcript_order = R"sql(-- A meeting's live segments in the order its transcript reads, so that a
-- page is a step through the index from the last segment shown rather than a
-- sort of the whole meeting. Soft-deleted segments are never read in this
-- order, so they stay out of the index.
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_live_order
    ON transcripts(meeting_id, workspace_id, audio_start_time)
    WHERE deleted_at IS NULL;
)sql";

}  // namespace pelko::database::migrations::sql_text
