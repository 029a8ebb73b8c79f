/*
 * Builds two FTS5 indexes over transcripts and keeps them current through triggers, so code that
 * writes segments never has to touch an index itself. Each index has a map table whose integer id
 * becomes the FTS5 rowid. Adding therefore writes the map row first and reads the id back, while
 * removing deletes the FTS5 row first, because the map row is what leads to it. The evidence index
 * holds folded text of live segments only; the substring index holds the saved text of all
 * segments, so its readers must filter out deleted ones themselves.
 */
#pragma once
// Migrations of the derived and local-only tables: the transcript search index
// with the triggers that keep it in step, the privacy-maintenance marker, and
// speaker turns. Every text here is checksummed as written; never edit one that
// has shipped.
//
// The index stores a search-folded copy of each segment: capital dotted I,
// capital I and dotless i all become a plain i before LOWER, so that Turkish
// spellings find each other ("İSTANBUL", "ISTANBUL" and "ıstanbul" all index as
// "istanbul"). Search terms are folded the same way before they are matched.

#include <string_view>

namespace pelko::database::migrations::sql_text {

// The update triggers delete under the OLD keys and insert again under the NEW ones, so edits,
// moves, soft deletes and restores share one path. After a soft delete the map insert selects
// nothing, and the FTS5 insert then finds no map row. Columns outside the UPDATE OF lists, such as
// speaker, cause no reindexing. The folding expression must be the same in every copy: 'IŞIK' is
// stored as 'iŞik', and the tokenizer then handles the case and diacritic of Ş. A segment removed
// by a cascade can meet both delete triggers; the second finds nothing to delete.
inline constexpr std::string_view k20260714000000_add_transcript_evidence_search_fts = R"sql(-- Full-text index over transcript segments. One document per segment whose
-- segment and meeting are both active and in the same workspace; the document
-- map owns the integer ids that the FTS5 rows use as their rowid.
CREATE TABLE IF NOT EXISTS transcript_search_documents (
    id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    meeting_id TEXT NOT NULL,
    source_chunk_id TEXT NOT NULL,
    UNIQUE (workspace_id, source_chunk_id)
);

CREATE INDEX IF NOT EXISTS idx_transcript_search_documents_workspace_meeting
    ON transcript_search_documents(workspace_id, meeting_id);

CREATE VIRTUAL TABLE IF NOT EXISTS transcript_search_fts USING fts5(
    transcript,
    tokenize = 'unicode61 remove_diacritics 2'
);

-- Rebuild rather than duplicate when these statements run again.
DELETE FROM transcript_search_fts;
DELETE FROM transcript_search_documents;

INSERT INTO transcript_search_documents (workspace_id, meeting_id, source_chunk_id)
SELECT t.workspace_id, t.meeting_id, t.id
FROM transcripts t
JOIN meetings m ON m.id = t.meeting_id AND m.workspace_id = t.workspace_id
WHERE t.deleted_at IS NULL AND m.deleted_at IS NULL
ORDER BY t.workspace_id, t.meeting_id, t.id;

INSERT INTO transcript_search_fts (rowid, transcript)
SELECT d.id, LOWER(REPLACE(REPLACE(REPLACE(t.transcript, 'İ', 'i'), 'I', 'i'), 'ı', 'i'))
FROM transcript_search_documents d
JOIN transcripts t ON t.id = d.source_chunk_id AND t.meeting_id = d.meeting_id AND t.workspace_id = d.workspace_id
ORDER BY d.id;

CREATE TRIGGER IF NOT EXISTS transcripts_search_fts_ai
AFTER INSERT ON transcripts
WHEN NEW.deleted_at IS NULL
    AND EXISTS (
        SELECT 1 FROM meetings m
        WHERE m.id = NEW.meeting_id AND m.workspace_id = NEW.workspace_id AND m.deleted_at IS NULL
    )
BEGIN
    INSERT INTO transcript_search_documents (workspace_id, meeting_id, source_chunk_id)
    VALUES (NEW.workspace_id, NEW.meeting_id, NEW.id);

    INSERT INTO transcript_search_fts (rowid, transcript)
    SELECT d.id, LOWER(REPLACE(REPLACE(REPLACE(NEW.transcript, 'İ', 'i'), 'I', 'i'), 'ı', 'i'))
    FROM transcript_search_documents d
    WHERE d.workspace_id = NEW.workspace_id AND d.source_chunk_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS transcripts_search_fts_au
AFTER UPDATE OF id, workspace_id, meeting_id, transcript, deleted_at ON transcripts
BEGIN
    DELETE FROM transcript_search_fts
    WHERE rowid IN (
        SELECT d.id FROM transcript_search_documents d
        WHERE d.workspace_id = OLD.workspace_id AND d.source_chunk_id = OLD.id
    );

    DELETE FROM transcript_search_documents
    WHERE workspace_id = OLD.workspace_id AND source_chunk_id = OLD.id;

    INSERT INTO transcript_search_documents (workspace_id, meeting_id, source_chunk_id)
    SELECT NEW.workspace_id, NEW.meeting_id, NEW.id
    WHERE NEW.deleted_at IS NULL
        AND EXISTS (
            SELECT 1 FROM meetings m
            WHERE m.id = NEW.meeting_id AND m.workspace_id = NEW.workspace_id AND m.deleted_at IS NULL
        );

    INSERT INTO transcript_search_fts (rowid, transcript)
    SELECT d.id, LOWER(REPLACE(REPLACE(REPLACE(NEW.transcript, 'İ', 'i'), 'I', 'i'), 'ı', 'i'))
    FROM transcript_search_documents d
    WHERE d.workspace_id = NEW.workspace_id AND d.source_chunk_id = NEW.id;
END;

-- Soft delete, restore and a move to another workspace remove a meeting's
-- documents and index again exactly its active segments of the new workspace.
-- A change of the meeting id counts as well, so no document outlives the id.
CREATE TRIGGER IF NOT EXISTS meetings_search_fts_au
AFTER UPDATE OF id, workspace_id, deleted_at ON meetings
BEGIN
    DELETE FROM transcript_search_fts
    WHERE rowid IN (
        SELECT d.id FROM transcript_search_documents d
        WHERE d.workspace_id = OLD.workspace_id AND d.meeting_id = OLD.id
    );

    DELETE FROM transcript_search_documents
    WHERE workspace_id = OLD.workspace_id AND meeting_id = OLD.id;

    INSERT INTO transcript_search_documents (workspace_id, meeting_id, source_chunk_id)
    SELECT t.workspace_id, t.meeting_id, t.id
    FROM transcripts t
    WHERE NEW.deleted_at IS NULL
        AND t.meeting_id = NEW.id AND t.workspace_id = NEW.workspace_id AND t.deleted_at IS NULL
    ORDER BY t.id;

    INSERT INTO transcript_search_fts (rowid, transcript)
    SELECT d.id, LOWER(REPLACE(REPLACE(REPLACE(t.transcript, 'İ', 'i'), 'I', 'i'), 'ı', 'i'))
    FROM transcript_search_documents d
    JOIN transcripts t ON t.id = d.source_chunk_id AND t.meeting_id = d.meeting_id AND t.workspace_id = d.workspace_id
    WHERE NEW.deleted_at IS NULL AND d.workspace_id = NEW.workspace_id AND d.meeting_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS meetings_search_fts_ad
AFTER DELETE ON meetings
BEGIN
    DELETE FROM transcript_search_fts
    WHERE rowid IN (
        SELECT d.id FROM transcript_search_documents d
        WHERE d.workspace_id = OLD.workspace_id AND d.meeting_id = OLD.id
    );

    DELETE FROM transcript_search_documents
    WHERE workspace_id = OLD.workspace_id AND meeting_id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS transcripts_search_fts_ad
AFTER DELETE ON transcripts
BEGIN
    DELETE FROM transcript_search_fts
    WHERE rowid IN (
        SELECT d.id FROM transcript_search_documents d
        WHERE d.workspace_id = OLD.workspace_id AND d.source_chunk_id = OLD.id
    );

    DELETE FROM transcript_search_documents
    WHERE workspace_id = OLD.workspace_id AND source_chunk_id = OLD.id;
END;
)sql";

// Needs transcript_search_fts to exist, so it must follow 20260714000000. An INSERT into the
// column named after the table is FTS5's command form: it sets an option and adds no document.
// Without the option, FTS5 records a deletion as a marker and the old terms stay in the index
// until a merge drops them. In the marker table, the primary key together with CHECK (singleton =
// 1) allows one row at most, and ON CONFLICT DO NOTHING leaves an existing row's required and
// completed_at untouched.
inline constexpr std::string_view k20260714010000_enable_verifiable_local_deletion = R"sql(-- Deleted terms are removed from the index's segments instead of surviving in
-- later merges (FTS5 keeps the option in transcript_search_fts_config).
INSERT INTO transcript_search_fts(transcript_search_fts, rank) VALUES('secure-delete', 1);

-- Whether a privacy-maintenance cycle is owed. Seeded as owed, so every
-- database gets one cycle after its migrations.
CREATE TABLE IF NOT EXISTS local_privacy_maintenance (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    required INTEGER NOT NULL CHECK (required IN (0, 1)),
    completed_at TEXT
);

INSERT INTO local_privacy_maintenance (singleton, required, completed_at)
VALUES (1, 1, NULL)
ON CONFLICT(singleton) DO NOTHING;
)sql";

// The index ends in start_ms, so the turns of one meeting in one workspace come back in time order
// without a sort. No constraint compares start_ms with end_ms, so the writer must keep them in
// order. diarized_at separates a meeting whose completed pass found no turns from one that has had
// no pass, since both have zero rows in speaker_turns. Setting it does not rebuild the meeting's
// search documents, because meetings_search_fts_au fires only for id, workspace_id and deleted_at.
inline constexpr std::string_view k20260808000000_add_speaker_and_diarization_state = R"sql(-- Timed turns of anonymous speakers (derived data: no revision, author or soft
-- delete), and when a diarization pass last completed for a meeting.
CREATE TABLE IF NOT EXISTS speaker_turns (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    workspace_id TEXT NOT NULL DEFAULT 'local',
    speaker_label TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    confidence REAL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_speaker_turns_workspace_meeting ON speaker_turns(workspace_id, meeting_id, start_ms);

ALTER TABLE meetings ADD COLUMN diarized_at TEXT;
)sql";

// A trigram index stores each run of three characters, so 'meeting' yields mee, eet, eti, tin and
// ing; a two-character pattern has no trigram to look up. The update trigger watches only id and
// transcript, so a soft delete leaves the entry in place. An edit replaces the map row, which may
// give the segment a new id, so ids from this map must not be kept elsewhere. Secure deletion is
// switched on before the first text is loaded, so it covers every later removal.
inline constexpr std::string_view k20261217010000_add_transcript_substring_index = R"sql(-- Trigram index of every transcript segment's text as saved, deleted ones
-- included, so that the substring search answers LIKE '%...%' of three or more
-- characters from the index instead of reading every segment. The document
-- map gives each segment the integer id its FTS5 row uses as rowid (a
-- segment's own rowid may change in a VACUUM).
CREATE TABLE IF NOT EXISTS transcript_substring_documents (
    id INTEGER PRIMARY KEY,
    source_chunk_id TEXT NOT NULL UNIQUE
);

CREATE VIRTUAL TABLE IF NOT EXISTS transcript_substring_fts USING fts5(
    transcript,
    tokenize = 'trigram'
);

-- Deleted text is removed from the index's segments, as in the evidence index.
INSERT INTO transcript_substring_fts(transcript_substring_fts, rank) VALUES('secure-delete', 1);

-- Rebuild rather than duplicate when these statements run again.
DELETE FROM transcript_substring_fts;
DELETE FROM transcript_substring_documents;

INSERT INTO transcript_substring_documents (source_chunk_id)
SELECT id FROM transcripts ORDER BY rowid;

INSERT INTO transcript_substring_fts (rowid, transcript)
SELECT d.id, t.transcript
FROM transcript_substring_documents d
JOIN transcripts t ON t.id = d.source_chunk_id
ORDER BY d.id;

CREATE TRIGGER IF NOT EXISTS transcripts_substring_fts_ai
AFTER INSERT ON transcripts
BEGIN
    INSERT INTO transcript_substring_documents (source_chunk_id) VALUES (NEW.id);

    INSERT INTO transcript_substring_fts (rowid, transcript)
    SELECT d.id, NEW.transcript FROM transcript_substring_documents d WHERE d.source_chunk_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS transcripts_substring_fts_au
AFTER UPDATE OF id, transcript ON transcripts
BEGIN
    DELETE FROM transcript_substring_fts
    WHERE rowid IN (SELECT d.id FROM transcript_substring_documents d WHERE d.source_chunk_id = OLD.id);

    DELETE FROM transcript_substring_documents WHERE source_chunk_id = OLD.id;

    INSERT INTO transcript_substring_documents (source_chunk_id) VALUES (NEW.id);

    INSERT INTO transcript_substring_fts (rowid, transcript)
    SELECT d.id, NEW.transcript FROM transcript_substring_documents d WHERE d.source_chunk_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS transcripts_substring_fts_ad
AFTER DELETE ON transcripts
BEGIN
    DELETE FROM transcript_substring_fts
    WHERE rowid IN (SELECT d.id FROM transcript_substring_documents d WHERE d.source_chunk_id = OLD.id);

    DELETE FROM transcript_substring_documents WHERE source_chunk_id = OLD.id;
END;
)sql";

}  // namespace pelko::database::migrations::sql_text
