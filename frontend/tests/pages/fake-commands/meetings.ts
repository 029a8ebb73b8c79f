// The fake back end's saved meetings: the list, the evidence search, a
// meeting's transcript, metadata and speakers, its title and deletion, and the
// summary languages kept in its metadata.
import type { FakeWorld } from './world';

export function meetingCommands(world: FakeWorld, cmd: string, args: Record<string, unknown>): unknown {
  const { state, meetings } = world;
  // The chosen and detected summary languages kept in the meetings' metadata, by meeting;
  // kept in the tab's session storage, so that they outlive a reload as files do.
  const LANGUAGES_KEY = '__fake_bridge_summary_languages';
  const languageReply = (cmd: string, args: Record<string, unknown>) => {
    const id = String(args.meetingId);
    if (meetings.find((m) => m.id === id)?.folder === null) return { language: null, storage: 'local_fallback' };
    const all = JSON.parse(sessionStorage.getItem(LANGUAGES_KEY) ?? '{}') as Record<
      string,
      { chosen: string | null; detected: string | null }
    >;
    const kept = all[id] ?? { chosen: null, detected: null };
    if (cmd === 'api_save_meeting_summary_language') kept.chosen = (args.summaryLanguage as string | null) ?? null;
    if (cmd === 'api_save_meeting_detected_summary_language') kept.detected = (args.detectedSummaryLanguage as string | null) ?? null;
    all[id] = kept;
    sessionStorage.setItem(LANGUAGES_KEY, JSON.stringify(all));
    return { language: cmd.includes('detected') ? kept.detected : kept.chosen, storage: 'metadata' };
  };
  switch (cmd) {
    case 'api_get_meetings':
      if (!state.databaseOpen) throw 'state not managed for field `state` on command `api_get_meetings`';
      return meetings.map((m) => ({ id: m.id, title: m.title }));
    case 'api_search_evidence': {
      const query = String(args.query).toLowerCase();
      return meetings.flatMap((m) => {
        const hit = m.segments.find((seg) => seg.text.toLowerCase().includes(query));
        if (!hit) return [];
        return [
          {
            id: m.id,
            title: m.title,
            matchContext: hit.text,
            timestamp: hit.timestamp ?? '',
            sourceChunkId: hit.id,
            audioStartTime: hit.audioStartTime ?? null,
          },
        ];
      });
    }
    case 'api_get_meeting': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      if (!meeting) throw 'Meeting not found';
      return {
        id: meeting.id,
        title: meeting.title,
        created_at: '2026-12-01T10:00:00+00:00',
        updated_at: '2026-12-01T10:00:00+00:00',
        transcripts: meeting.segments.map((seg) => ({
          id: seg.id,
          text: seg.text,
          timestamp: seg.timestamp ?? '',
          ...(seg.audioStartTime == null ? {} : { audio_start_time: seg.audioStartTime }),
        })),
      };
    }
    case 'api_get_meeting_metadata': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      if (!meeting) throw 'Meeting not found';
      return {
        id: meeting.id,
        title: meeting.title,
        created_at: meeting.created_at ?? '2026-12-01T10:00:00+00:00',
        updated_at: meeting.created_at ?? '2026-12-01T10:00:00+00:00',
        folder_path: meeting.folder ?? null,
      };
    }
    case 'api_get_meeting_transcripts': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      if (!meeting) throw 'Meeting not found';
      // Read on from a segment: the rows after it, and no count.
      const after = args.after == null ? null : meeting.segments.findIndex((seg) => seg.id === args.after);
      if (after === -1) throw 'Failed to retrieve transcripts: not a live segment of this meeting';
      const offset = after === null ? Number(args.offset) : after + 1;
      const rows = meeting.segments.slice(offset, offset + Number(args.limit));
      const more = offset + rows.length < meeting.segments.length;
      const transcripts = rows.map((seg) => ({
        id: seg.id,
        text: seg.text,
        timestamp: seg.timestamp ?? '',
        audio_start_time: seg.audioStartTime ?? null,
        audio_end_time: seg.audioEndTime ?? null,
        duration: seg.audioStartTime != null && seg.audioEndTime != null ? seg.audioEndTime - seg.audioStartTime : null,
      }));
      if (after !== null) return { transcripts, has_more: more };
      return { transcripts, total_count: meeting.segments.length, has_more: more };
    }
    case 'api_get_meeting_summary_language':
    case 'api_get_meeting_detected_summary_language':
      return languageReply(cmd, args);
    case 'api_diarization_availability':
      return { status: 'noAudio', diarized_at: null };
    case 'api_get_speaker_turns':
      return [];
    case 'api_save_meeting_title': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      if (!meeting) throw 'Meeting not found';
      meeting.title = String(args.title);
      return null;
    }
    case 'api_delete_meeting': {
      const at = meetings.findIndex((m) => m.id === args.meetingId);
      if (at < 0) throw 'Meeting not found';
      meetings.splice(at, 1);
      return null;
    }
    case 'api_save_meeting_summary_language':
    case 'api_save_meeting_detected_summary_language':
      return languageReply(cmd, args);
    case 'api_detect_transcript_summary_language':
      return { language: null, reason: 'empty' };
    default:
      return world.unanswered;
  }
}
