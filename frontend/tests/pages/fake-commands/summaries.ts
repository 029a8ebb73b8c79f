// The fake back end's summaries: generation and its process, templates, the
// drafted summary's review, redaction, learning and the action items.
import type { FakeWorld } from './world';

export function summaryCommands(world: FakeWorld, cmd: string, args: Record<string, unknown>): unknown {
  const { options, meetings } = world;
  switch (cmd) {
    case 'api_get_summary_draft': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      const draft = meeting?.draft;
      const status = meeting?.approved ? 'approved' : 'draft';
      return JSON.parse(
        JSON.stringify({
          draft: draft ? { meeting_id: meeting!.id, status, sections: draft.sections } : null,
          status,
          model: draft ? 'gemma3:1b' : null,
          template_id: null,
          generated_at: null,
          approved_at: meeting?.approved?.at ?? null,
          approved_by: meeting?.approved?.by ?? null,
          action_items: draft?.action_items ?? [],
        }),
      );
    }
    case 'api_get_summary': {
      const queue = options.summaryReplies?.[String(args.meetingId)];
      if (!queue || queue.length === 0) {
        return { status: 'idle', meetingName: null, meeting_id: args.meetingId, start: null, end: null, data: null, error: null };
      }
      return queue.length > 1 ? queue.shift() : queue[0];
    }
    case 'api_process_transcript':
      return { message: 'Summary generation started', process_id: args.meetingId };
    case 'api_cancel_summary':
      return { message: 'Summary generation cancelled successfully', meeting_id: args.meetingId };
    case 'api_list_templates':
      return [
        { id: 'standard_meeting', name: 'Standard Meeting', description: 'Summary, decisions and action items' },
        { id: 'daily_standup', name: 'Daily Standup', description: 'Yesterday, today, blockers' },
      ];
    case 'api_approve_summary_block':
    case 'api_reject_summary_block':
    case 'api_restore_summary_block':
    case 'api_edit_summary_block': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      const sections = (meeting?.draft?.sections ?? []) as { blocks: Record<string, unknown>[] }[];
      const block = sections.flatMap((sec) => sec.blocks).find((b) => b.id === args.blockId);
      if (!block || meeting?.approved) return false;
      if (cmd === 'api_approve_summary_block') block.status = 'approved';
      if (cmd === 'api_reject_summary_block') block.status = 'rejected';
      if (cmd === 'api_restore_summary_block') block.status = 'draft';
      if (cmd === 'api_edit_summary_block') {
        block.original_content ??= block.content;
        block.content = args.content;
        block.status = 'edited';
      }
      return true;
    }
    case 'api_approve_action_item':
    case 'api_reject_action_item':
    case 'api_restore_action_item':
    case 'api_edit_action_item': {
      const item = meetings
        .flatMap((m) => (m.draft?.action_items ?? []) as Record<string, unknown>[])
        .find((i) => i.id === args.itemId);
      if (!item) return false;
      if (cmd === 'api_approve_action_item') item.status = 'approved';
      if (cmd === 'api_reject_action_item') item.status = 'rejected';
      if (cmd === 'api_restore_action_item') item.status = 'draft';
      if (cmd === 'api_edit_action_item') {
        item.text = (args.req as { text: string }).text;
        item.status = 'edited';
      }
      return true;
    }
    case 'api_approve_summary': {
      const meeting = meetings.find((m) => m.id === args.meetingId);
      const blocks = ((meeting?.draft?.sections ?? []) as { blocks: { status: string }[] }[]).flatMap((s) => s.blocks);
      const live = blocks.filter((b) => b.status !== 'rejected');
      if (!meeting || live.length === 0 || live.some((b) => b.status !== 'approved')) return false;
      meeting.approved = { at: '2026-12-02T09:30:00+00:00', by: 'local-user' };
      return true;
    }
    case 'api_get_redaction_config':
      return world.redaction;
    case 'api_set_redaction_config':
      world.redaction = args.config;
      return null;
    // A workspace that has learned nothing yet, with the back end's default policy.
    case 'api_get_learning_config':
      return { enabled: true, autoActivate: true, autoActivateMinSupport: 3, llmMinerEnabled: false };
    case 'api_set_learning_config':
      return null;
    case 'api_list_learned_rules':
      return [];
    case 'api_get_learning_stats': {
      const none = { reviewed: 0, accepted_as_written: 0, mean_burden: null };
      return { corrections_recorded: 0, rules_active: 0, rules_proposed: 0, burden: { overall: none, recent: null, earlier: null } };
    }
    case 'api_get_open_action_items':
      return options.openActionItems ?? [];
    case 'api_list_approved_action_items': {
      const all = options.approvedActionItems ?? [];
      const limit = Math.min(Math.max(Number(args.limit ?? 100), 1), 200);
      const offset = Number(args.offset ?? 0);
      const items = all.slice(offset, offset + limit);
      const hasMore = offset + limit < all.length;
      return { items, hasMore, nextOffset: hasMore ? offset + limit : 0 };
    }
    default:
      return world.unanswered;
  }
}
