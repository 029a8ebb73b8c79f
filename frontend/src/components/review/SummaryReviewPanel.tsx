// Where a person reviews the summary a model drafted for a meeting: every
// block and action item with its status and a link to its source segment,
// approved, edited, rejected or restored one by one, then the whole summary
// approved and exported. Changes show at once and are undone when the back end
// refuses them. The host loads the draft and passes it in; every new response
// replaces what the panel holds.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { CircleCheck, Loader2 } from 'lucide-react';
import { toast } from '../ui/toast';
import { useReviewMutation } from '../../hooks/useReviewMutation';
import { useSummaryExport } from '../../hooks/useSummaryExport';
import {
  SummaryDraftService,
  type DraftActionItem,
  type DraftBlock,
  type SummaryDraftResponse,
} from '../../services/summaryDraft';
import { focusRing } from '../ui/styles';
import { ExportMenu } from './ExportMenu';
import { AiNotice, AiPill, ExplainedWhenDisabled, SectionIcon } from './ReviewControls';
import { ReviewRow } from './ReviewRow';
import {
  allBlocks,
  approvalBlockingReason,
  approvedCountLabel,
  editedBlock,
  sectionIconKind,
  seedReviewState,
  unapprovedItemsNotice,
  updateActionItem,
  updateBlock,
  withStatus,
  type ReviewState,
} from '../../logic/reviewState';

export interface SummaryReviewPanelProps {
  meetingId: string;
  draftResponse: SummaryDraftResponse | null;
  isLoading?: boolean;
  error?: string | null;
  meetingTitle?: string;
  /** The meeting's date, already formatted for display. */
  meetingDate?: string;
  /** Shows the cited transcript segment; without it no source links are drawn. */
  onJumpToSource?: (segmentId: string) => void;
  /** Called once the whole summary was approved; the host reloads the draft. */
  onSummaryApproved?: () => void;
  /**
   * Called when a change is acknowledged after a newer draft replaced the one
   * it was made on: that draft may have been read before the change was
   * stored, so the host reads the draft again.
   */
  onDraftOutdated?: () => void;
}

export function SummaryReviewPanel({
  meetingId,
  draftResponse,
  isLoading = false,
  error = null,
  meetingTitle,
  meetingDate,
  onJumpToSource,
  onSummaryApproved,
  onDraftOutdated,
}: SummaryReviewPanelProps) {
  const [seed, setSeed] = useState(draftResponse);
  const [state, setState] = useState<ReviewState>(() => seedReviewState(draftResponse));
  if (seed !== draftResponse) {
    // A new response from the host replaces everything, changes in flight included.
    setSeed(draftResponse);
    setState((s) => seedReviewState(draftResponse, s.generation + 1));
  }
  const [approving, setApproving] = useState(false);
  const blockRunner = useReviewMutation();
  const itemRunner = useReviewMutation();

  const merged: SummaryDraftResponse | null = draftResponse && {
    ...draftResponse,
    draft: state.draft,
    action_items: state.actionItems,
    status: state.status,
  };
  const exporter = useSummaryExport({ meetingId, draftResponse: merged, meetingTitle, meetingDate });

  const blocks = allBlocks(state.draft);
  const approved = state.status === 'approved';
  const blockChangePending = blockRunner.pendingId !== null;
  const reviewLocked = approved || approving || blockChangePending;
  const unapprovedItems = state.actionItems.filter((i) => i.status !== 'approved').length;
  const blockingReason = approvalBlockingReason({ approved, blockChangePending, blocks });

  // Applies a change to the state of the response it was made on, never to a newer one.
  const applyTo = (generation: number, change: (s: ReviewState) => ReviewState) =>
    setState((s) => (s.generation === generation ? change(s) : s));
  const shownGeneration = useRef(state.generation);
  useEffect(() => {
    shownGeneration.current = state.generation;
  }, [state.generation]);
  // A change the back end stored while a newer response replaced the one it
  // was made on is missing from the page if that response was read first.
  const settled = async (generation: number, change: Promise<boolean>) => {
    const stored = await change;
    if (stored && shownGeneration.current !== generation) onDraftOutdated?.();
    return stored;
  };

  const changeBlock = (
    block: DraftBlock,
    apply: (b: DraftBlock) => DraftBlock,
    undo: (b: DraftBlock) => DraftBlock,
    command: () => Promise<boolean>,
    softFailMessage: string,
  ) => {
    const generation = state.generation;
    return settled(generation, blockRunner.run({
      key: block.id,
      optimistic: () => applyTo(generation, (s) => updateBlock(s, block.id, apply)),
      revert: () => applyTo(generation, (s) => updateBlock(s, block.id, undo)),
      command,
      softFailMessage,
    }));
  };

  const changeItem = (
    item: DraftActionItem,
    apply: (i: DraftActionItem) => DraftActionItem,
    undo: (i: DraftActionItem) => DraftActionItem,
    command: () => Promise<boolean>,
    softFailMessage: string,
  ) => {
    const generation = state.generation;
    return settled(generation, itemRunner.run({
      key: item.id,
      optimistic: () => applyTo(generation, (s) => updateActionItem(s, item.id, apply)),
      revert: () => applyTo(generation, (s) => updateActionItem(s, item.id, undo)),
      command,
      softFailMessage,
    }));
  };

  const approveSummary = async () => {
    const generation = state.generation;
    setApproving(true);
    try {
      if ((await SummaryDraftService.approveSummary(meetingId)) === true) {
        applyTo(generation, (s) => ({
          ...s,
          status: 'approved',
          draft: s.draft && { ...s.draft, status: 'approved' },
        }));
        toast.success('Summary approved');
        onSummaryApproved?.();
      } else {
        toast.warning("Couldn't approve the summary", {
          description: 'Every block must be approved and its source segment must still exist.',
        });
      }
    } catch {
      toast.error("Couldn't approve the summary", { description: 'Please try again in a moment.' });
    } finally {
      setApproving(false);
    }
  };

  if (isLoading) {
    return (
      <PanelFrame>
        <div role="status" className="flex items-center gap-2 p-4 text-sm text-muted-foreground">
          <Loader2 aria-hidden className="size-4 animate-spin" />
          Loading summary draft…
        </div>
      </PanelFrame>
    );
  }
  if (error) {
    return (
      <PanelFrame>
        <div
          role="alert"
          className="rounded-lg border border-red-300 bg-red-50 p-4 text-sm text-red-950 dark:border-red-800 dark:bg-red-950 dark:text-red-100"
        >
          <h3 className="font-semibold">Couldn't load the summary draft</h3>
          <p className="mt-1">{error}</p>
        </div>
      </PanelFrame>
    );
  }
  if (blocks.length === 0 && state.actionItems.length === 0) {
    return (
      <PanelFrame>
        <div className="rounded-lg border bg-muted p-4 text-sm text-muted-foreground">
          <p className="font-medium text-foreground">No summary draft to review yet.</p>
          <p className="mt-1">Generate a summary to see source-linked blocks and action items here.</p>
        </div>
      </PanelFrame>
    );
  }

  const firstBlockId = blocks[0]?.id;
  const jumpTo = (chunkId: string) => (onJumpToSource ? () => onJumpToSource(chunkId) : undefined);

  return (
    <PanelFrame>
      <div className="flex flex-wrap items-center justify-between gap-3">
        <p className="text-sm font-medium" aria-live="polite">
          {approved ? (
            <span className="inline-flex items-center gap-1.5 text-green-800 dark:text-green-300">
              <CircleCheck aria-hidden className="size-4" />
              Approved
            </span>
          ) : (
            approvedCountLabel(blocks)
          )}
        </p>
        <div className="flex items-center gap-2">
          <ExportMenu approved={approved} exporter={exporter} />
          <ExplainedWhenDisabled reason={blockingReason}>
            <button
              type="button"
              disabled={blockingReason !== null || approving || blockChangePending}
              onClick={() => void approveSummary()}
              className={`inline-flex items-center gap-1.5 rounded-md bg-green-700 px-3 py-1.5 text-sm font-medium text-white hover:bg-green-800 disabled:cursor-not-allowed disabled:opacity-60 ${focusRing}`}
            >
              {approving ? <Loader2 aria-hidden className="size-4 animate-spin" /> : <CircleCheck aria-hidden className="size-4" />}
              {approved ? 'Summary approved' : 'Approve summary'}
            </button>
          </ExplainedWhenDisabled>
        </div>
      </div>

      {approved && unapprovedItems > 0 && (
        <p className="text-sm text-amber-900 dark:text-amber-200">{unapprovedItemsNotice(unapprovedItems)}</p>
      )}

      {state.draft?.sections.map((section, index) => (
        <SectionCard
          key={`${index}-${section.title}`}
          title={section.title}
          icon={<SectionIcon kind={sectionIconKind(section.title)} accented={index === 0} />}
          count={section.blocks.length}
        >
          {section.blocks.map((block) => (
            <ReviewRow
              key={block.id}
              kind="block"
              text={block.content}
              type={block.type}
              status={block.status}
              originalContent={block.original_content}
              pending={blockRunner.pendingId === block.id}
              locked={reviewLocked}
              dataTour={block.id === firstBlockId ? 'summary-approve-block' : undefined}
              onJumpToSource={jumpTo(block.source_chunk_id)}
              onApprove={() =>
                void changeBlock(
                  block,
                  withStatus('approved'),
                  withStatus(block.status),
                  () => SummaryDraftService.approveBlock(meetingId, block.id),
                  "Couldn't approve this block. Its source segment may no longer exist.",
                )
              }
              onReject={(reason) =>
                void changeBlock(
                  block,
                  withStatus('rejected'),
                  withStatus(block.status),
                  () => SummaryDraftService.rejectBlock(meetingId, block.id, reason),
                  "Couldn't reject this block.",
                )
              }
              onRestore={() =>
                void changeBlock(
                  block,
                  withStatus('draft'),
                  withStatus('rejected'),
                  () => SummaryDraftService.restoreBlock(meetingId, block.id),
                  "Couldn't restore this block.",
                )
              }
              onSaveEdit={(content) =>
                changeBlock(
                  block,
                  (b) => editedBlock(b, content),
                  (b) => ({ ...b, content: block.content, status: block.status, original_content: block.original_content }),
                  () => SummaryDraftService.editBlock(meetingId, block.id, content),
                  "Couldn't save this edit. A rejected block must be restored first.",
                )
              }
            />
          ))}
        </SectionCard>
      ))}

      {state.actionItems.length > 0 && (
        <SectionCard title="Action items" icon={<SectionIcon kind="action" />} count={state.actionItems.length}>
          {state.actionItems.map((item) => (
            <ReviewRow
              key={item.id}
              kind="action item"
              text={item.text}
              status={item.status}
              assignee={item.assignee}
              due={item.due}
              pending={itemRunner.pendingId === item.id}
              locked={false}
              onJumpToSource={jumpTo(item.source_chunk_id)}
              onApprove={() =>
                void changeItem(
                  item,
                  withStatus('approved'),
                  withStatus(item.status),
                  () => SummaryDraftService.approveActionItem(item.id),
                  "Couldn't approve this action item. Its source segment may no longer exist.",
                )
              }
              onReject={(reason) =>
                void changeItem(
                  item,
                  withStatus('rejected'),
                  withStatus(item.status),
                  () => SummaryDraftService.rejectActionItem(item.id, reason),
                  "Couldn't reject this action item.",
                )
              }
              onRestore={() =>
                void changeItem(
                  item,
                  withStatus('draft'),
                  withStatus('rejected'),
                  () => SummaryDraftService.restoreActionItem(item.id),
                  "Couldn't restore this action item.",
                )
              }
              onSaveEdit={(text) =>
                changeItem(
                  item,
                  (i) => ({ ...i, text, status: 'edited' }),
                  (i) => ({ ...i, text: item.text, status: item.status }),
                  () => SummaryDraftService.editActionItem(item.id, { text }),
                  "Couldn't save this edit. A rejected action item must be restored first.",
                )
              }
            />
          ))}
        </SectionCard>
      )}
    </PanelFrame>
  );
}

function PanelFrame({ children }: { children: ReactNode }) {
  return (
    <div className="space-y-4">
      <AiNotice />
      {children}
    </div>
  );
}

function SectionCard({
  title,
  icon,
  count,
  children,
}: {
  title: string;
  icon: ReactNode;
  count: number;
  children: ReactNode;
}) {
  return (
    <section className="rounded-xl border bg-card text-card-foreground shadow-sm">
      <header className="flex flex-wrap items-center gap-2 border-b px-4 py-3">
        {icon}
        <h3 className="text-sm font-semibold">{title}</h3>
        <span className="text-xs text-muted-foreground">{count}</span>
        <span className="ml-auto">
          <AiPill />
        </span>
      </header>
      <ul>{children}</ul>
    </section>
  );
}
