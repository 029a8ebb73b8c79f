// Reviewing a drafted summary: the approval gate, optimistic changes and how
// they are undone, the reason field, edits keeping the model's wording, and an
// export that counts an approval made a moment earlier.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { Tooltip } from 'radix-ui';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SummaryReviewPanel, type SummaryReviewPanelProps } from '../../src/components/review/SummaryReviewPanel';
import { approvalBlockingReason } from '../../src/logic/reviewState';
import type { DraftBlock, SummaryDraftResponse } from '../../src/services/summaryDraft';

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), warning: vi.fn() }));
vi.mock('../../src/components/ui/toast', () => ({ toast }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const block = (id: string, status: DraftBlock['status'], content = `text of ${id}`): DraftBlock => ({
  id,
  type: 'text',
  content,
  status,
  source_chunk_id: `seg-${id}`,
});

describe('the whole-summary approval gate', () => {
  it.each([
    ['approved beats everything', { approved: true, blockChangePending: true, blocks: [] }, 'This summary has already been approved.'],
    ['a pending block change', { approved: false, blockChangePending: true, blocks: [] }, 'Wait for the current block review change to finish.'],
    ['no blocks at all', { approved: false, blockChangePending: false, blocks: [] }, 'There are no blocks to approve.'],
    [
      'every block rejected',
      { approved: false, blockChangePending: false, blocks: [block('a', 'rejected'), block('b', 'rejected')] },
      'Every block is rejected. Restore and approve at least one block first.',
    ],
    ['one approved, the rest rejected', { approved: false, blockChangePending: false, blocks: [block('a', 'approved'), block('b', 'rejected')] }, null],
    [
      'an edited block not re-approved',
      { approved: false, blockChangePending: false, blocks: [block('a', 'approved'), block('b', 'edited')] },
      'Approve (or reject) every block before approving the whole summary.',
    ],
  ])('%s', (_name, input, reason) => {
    expect(approvalBlockingReason(input)).toBe(reason);
  });
});

type Reply = unknown | ((args: Record<string, unknown>) => unknown);

let root: Root;
let host: HTMLElement;
let calls: { cmd: string; args: Record<string, unknown> }[];
let replies: Record<string, Reply>;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  calls = [];
  replies = {};
  window.__PELKO__ = {
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const reply = replies[cmd] ?? true;
      return typeof reply === 'function' ? (reply as (a: Record<string, unknown>) => unknown)(args) : reply;
    },
    listen: async () => () => {},
    emit: async () => {},
    mediaUrl: () => null,
  };
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete window.__PELKO__;
  vi.clearAllMocks();
});

function response(overrides: Partial<SummaryDraftResponse> = {}): SummaryDraftResponse {
  return {
    status: 'draft',
    model: 'gemma3:1b',
    template_id: null,
    generated_at: null,
    approved_at: null,
    approved_by: null,
    draft: {
      meeting_id: 'm1',
      status: 'draft',
      sections: [{ title: 'Summary', blocks: [block('b1', 'draft', 'The model wrote this'), block('b2', 'approved')] }],
    },
    action_items: [{ id: 'a1', text: 'Send notes', status: 'draft', source_chunk_id: 'seg-b1', assignee: 'Ana', due: null }],
    ...overrides,
  };
}

const render = (props: Partial<SummaryReviewPanelProps> = {}) =>
  act(async () => root.render(wrap(<SummaryReviewPanel meetingId="m1" draftResponse={response()} {...props} />)));
const wrap = (node: ReactNode) => <Tooltip.Provider>{node}</Tooltip.Provider>;

const byLabel = (label: string) => [...host.querySelectorAll<HTMLElement>(`[aria-label="${label}"]`)];
const buttonNamed = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
const firstRow = () => host.querySelector('li')!;
const click = (el: HTMLElement) => act(async () => el.click());
const calledWith = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function type(el: HTMLInputElement | HTMLTextAreaElement, text: string) {
  await act(async () => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, text);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const press = (el: HTMLElement, key: string) =>
  act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  });

describe('the review panel', () => {
  it.each([
    ['loading', { isLoading: true }, 'Loading summary draft…'],
    ['a load failure', { error: 'database is locked' }, "Couldn't load the summary draft"],
    ['nothing to review', { draftResponse: response({ draft: null, action_items: [] }) }, 'No summary draft to review yet.'],
    ['only action items', { draftResponse: response({ draft: null }) }, '0 of 0 block(s) approved'],
  ])('always says the content is AI-generated: %s', async (_name, props, text) => {
    await render(props);
    expect(byLabel('AI-generated content, human review required')).toHaveLength(1);
    expect(host.textContent).toContain(text);
  });

  it('marks the first block for the tour, counts live blocks and draws source links only when it can jump', async () => {
    await render();
    expect(firstRow().getAttribute('data-tour')).toBe('summary-approve-block');
    expect(host.textContent).toContain('1 of 2 block(s) approved');
    expect(byLabel('Jump to source transcript segment')).toHaveLength(0);

    const jump = vi.fn();
    await render({ onJumpToSource: jump });
    await click(byLabel('Jump to source transcript segment')[1]);
    expect(jump).toHaveBeenCalledWith('seg-b2');
  });

  it.each([
    [
      'a false reply',
      false,
      () => expect(toast.warning).toHaveBeenCalledWith("Couldn't approve this block. Its source segment may no longer exist."),
    ],
    [
      'a failed call',
      () => Promise.reject('connection lost'),
      () => expect(toast.error).toHaveBeenCalledWith("Couldn't apply your change", { description: 'Please try again in a moment.' }),
    ],
  ])('undoes an approval on %s', async (_name, reply, toastShown) => {
    let answer!: () => void;
    replies.api_approve_summary_block = () => new Promise<void>((r) => (answer = r)).then(() => (typeof reply === 'function' ? reply() : reply));
    await render();
    await click(byLabel('Approve block')[0]);
    // Applied at once; every block control is locked while the change runs.
    expect(firstRow().textContent).toContain('Approved');
    expect(byLabel('Edit block').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => answer());
    expect(calledWith('api_approve_summary_block')).toEqual([{ meetingId: 'm1', blockId: 'b1' }]);
    expect(firstRow().textContent).toContain('Draft');
    toastShown();
  });

  it('keeps the model wording as the original when a block is edited twice', async () => {
    await render();
    for (const wording of ['First edit', 'Second edit']) {
      await click(byLabel('Edit block')[0]);
      const box = byLabel('Edit block text')[0] as HTMLTextAreaElement;
      expect(document.activeElement).toBe(box);
      await type(box, wording);
      await click(buttonNamed('Save')!);
    }
    expect(calledWith('api_edit_summary_block').map((a) => a.content)).toEqual(['First edit', 'Second edit']);
    expect(firstRow().textContent).toContain('Second edit');
    await click(byLabel('Show originally generated text')[0]);
    expect(firstRow().textContent).toContain('Originally generated: The model wrote this');
  });

  it('stays in editing mode when the back end refuses the edit', async () => {
    replies.api_edit_summary_block = false;
    await render();
    await click(byLabel('Edit block')[0]);
    await type(byLabel('Edit block text')[0] as HTMLTextAreaElement, 'Nope');
    await click(buttonNamed('Save')!);
    expect(toast.warning).toHaveBeenCalledWith("Couldn't save this edit. A rejected block must be restored first.");
    expect(byLabel('Edit block text')).toHaveLength(1);
    expect(firstRow().querySelector('p')?.textContent).not.toBe('Nope');
  });

  it('rejects with an empty reason on Enter, and Escape closes the field without rejecting', async () => {
    await render();
    await click(byLabel('Reject block')[0]);
    let reason = byLabel('Reason for rejecting this block (optional)')[0];
    expect(document.activeElement).toBe(reason);
    await press(reason, 'Escape');
    expect(byLabel('Reason for rejecting this block (optional)')).toHaveLength(0);
    expect(calledWith('api_reject_summary_block')).toEqual([]);

    await click(byLabel('Reject block')[0]);
    reason = byLabel('Reason for rejecting this block (optional)')[0];
    await press(reason, 'Enter');
    expect(calledWith('api_reject_summary_block')).toEqual([{ meetingId: 'm1', blockId: 'b1', reason: '' }]);
    expect(firstRow().textContent).toContain('Rejected');
    expect(buttonNamed('Restore')).toBeDefined();
  });

  it('edits an action item by its text alone, keeping assignee and due date', async () => {
    await render();
    await click(byLabel('Edit action item')[0]);
    await type(byLabel('Edit action item text')[0] as HTMLTextAreaElement, ' Send the notes ');
    await click(buttonNamed('Save')!);
    expect(calledWith('api_edit_action_item')).toEqual([{ itemId: 'a1', req: { text: ' Send the notes ' } }]);
  });

  it('lets a newer action-item change take over the pending mark, and each change settles its own item', async () => {
    const answers = new Map<string, (reply: boolean) => void>();
    replies.api_approve_action_item = ({ itemId }: Record<string, unknown>) =>
      new Promise<boolean>((r) => answers.set(itemId as string, r));
    const second = { id: 'a2', text: 'Book room', status: 'draft' as const, source_chunk_id: 'seg-b1', assignee: null, due: null };
    await render({ draftResponse: response({ action_items: [response().action_items[0], second] }) });
    const approve = () => byLabel('Approve action item') as HTMLButtonElement[];
    const itemRows = () => [...host.querySelectorAll('li')].slice(-2);

    await click(approve()[0]);
    // Item changes are never locked by one another.
    expect(approve()[1].disabled).toBe(false);
    await click(approve()[1]);
    await act(async () => answers.get('a1')!(false));
    expect(itemRows()[0].textContent).toContain('Draft');
    expect(toast.warning).toHaveBeenCalledWith("Couldn't approve this action item. Its source segment may no longer exist.");
    // a1's end does not clear the mark a2 holds: its spinner keeps turning.
    expect(approve()[1].querySelector('.animate-spin')).not.toBeNull();
    await act(async () => answers.get('a2')!(true));
    expect(approve()[1].querySelector('.animate-spin')).toBeNull();
    expect(itemRows()[1].textContent).toContain('Approved');
  });

  it('a new response from the host replaces local changes', async () => {
    const outdated = vi.fn();
    await render({ onDraftOutdated: outdated });
    await click(byLabel('Approve block')[0]);
    expect(host.textContent).toContain('2 of 2 block(s) approved');
    await render({ draftResponse: response(), onDraftOutdated: outdated });
    expect(host.textContent).toContain('1 of 2 block(s) approved');
    // Its change was stored before that response came: nothing to read again.
    expect(outdated).not.toHaveBeenCalled();
  });

  it.each([
    ['a block', 'Approve block', 'api_approve_summary_block'],
    ['an action item', 'Approve action item', 'api_approve_action_item'],
  ])('asks for the draft again when %s change is stored after a newer response replaced its draft', async (_n, button, cmd) => {
    let answer: (stored: boolean) => void = () => {};
    replies[cmd] = () => new Promise<boolean>((r) => (answer = r));
    const outdated = vi.fn();
    await render({ onDraftOutdated: outdated });
    await click(byLabel(button)[0]);
    // A read that began before the change was stored arrives while it is on its way.
    await render({ draftResponse: response(), onDraftOutdated: outdated });
    expect(outdated).not.toHaveBeenCalled();
    await act(async () => answer(true));
    expect(outdated).toHaveBeenCalledOnce();
  });

  it('asks for nothing when a change the back end refused meets a newer response', async () => {
    let answer: (stored: boolean) => void = () => {};
    replies.api_approve_summary_block = () => new Promise<boolean>((r) => (answer = r));
    const outdated = vi.fn();
    await render({ onDraftOutdated: outdated });
    await click(byLabel('Approve block')[0]);
    await render({ draftResponse: response(), onDraftOutdated: outdated });
    await act(async () => answer(false));
    expect(outdated).not.toHaveBeenCalled();
  });

  describe('approving and exporting', () => {
    const allApproved = () =>
      response({
        draft: { meeting_id: 'm1', status: 'draft', sections: [{ title: 'Summary', blocks: [block('b1', 'approved'), block('b2', 'rejected')] }] },
      });

    beforeEach(() => {
      replies.api_get_meeting_transcripts = {
        transcripts: [{ id: 'seg-b1', text: 'x', timestamp: '00:01', audio_start_time: 59.9 }],
        total_count: 1,
        has_more: false,
      };
    });

    async function approveThenExport(menuItem: string) {
      const approved = vi.fn();
      await render({ draftResponse: allApproved(), meetingTitle: 'Weekly Sync: Q3', onSummaryApproved: approved });
      const exportButton = byLabel('Export approved summary')[0] as HTMLButtonElement;
      expect(exportButton.disabled).toBe(true);
      await click(buttonNamed('Approve summary')!);
      expect(toast.success).toHaveBeenCalledWith('Summary approved');
      expect(approved).toHaveBeenCalledOnce();
      expect(buttonNamed('Summary approved')).toBeDefined();
      expect(host.textContent).toContain('1 action item not yet approved — not included in the export.');
      // The host has not reloaded yet: the export reads the panel's own approval.
      expect(exportButton.disabled).toBe(false);
      await press(exportButton, 'Enter');
      const item = [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((i) => i.textContent === menuItem)!;
      await click(item);
      await vi.waitFor(() => expect(toast.success.mock.calls.length + toast.error.mock.calls.length).toBeGreaterThan(1));
    }

    it('exports what the panel approved, under the meeting title', async () => {
      const created = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:pelko/1');
      const names: string[] = [];
      vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
        names.push(this.download);
      });
      await approveThenExport('Markdown (.md)');
      expect(toast.error.mock.calls).toEqual([]);
      expect(toast.success).toHaveBeenLastCalledWith('Summary exported to Markdown');
      expect(names).toEqual(['weekly-sync-q3-summary.md']);
      const file = await (created.mock.calls[0][0] as Blob).text();
      expect(file).toContain('[00:59] text of b1');
      expect(file).toContain('_Note: 1 action item not yet approved — not included._');
      expect(document.querySelector('a[download]')).toBeNull();
    });

    it('refuses when an approved action item cites a segment that is gone', async () => {
      const response = allApproved();
      response.action_items = [{ ...response.action_items[0], status: 'approved', source_chunk_id: 'seg-gone' }];
      await render({ draftResponse: response });
      await click(buttonNamed('Approve summary')!);
      await press(byLabel('Export approved summary')[0], 'Enter');
      await click([...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((i) => i.textContent === 'PDF (.pdf)')!);
      await vi.waitFor(() =>
        expect(toast.error).toHaveBeenCalledWith('Export blocked: source link missing', {
          description: 'Every approved AI item must resolve to a transcript timestamp. Refresh the meeting and try again.',
        }),
      );
    });
  });
});
