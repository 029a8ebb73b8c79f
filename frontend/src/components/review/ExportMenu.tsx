// The Export control of the review panel: a menu of the three formats,
// offered only once the whole summary is approved.
import { DropdownMenu } from 'radix-ui';
import { ChevronDown, Download, Loader2 } from 'lucide-react';
import type { SummaryExport } from '../../hooks/useSummaryExport';
import { focusRing } from '../ui/styles';
import { ExplainedWhenDisabled } from './ReviewControls';

const itemClass =
  'cursor-default rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground';

export function ExportMenu({ approved, exporter }: { approved: boolean; exporter: SummaryExport }) {
  const { isExporting } = exporter;
  return (
    <ExplainedWhenDisabled reason={approved ? null : 'Approve the summary to export'}>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button
            type="button"
            aria-label="Export approved summary"
            disabled={!approved || isExporting}
            className={`inline-flex items-center gap-1.5 rounded-md border border-input bg-background px-3 py-1.5 text-sm font-medium hover:bg-accent hover:text-accent-foreground disabled:cursor-not-allowed disabled:opacity-50 ${focusRing}`}
          >
            {isExporting ? <Loader2 aria-hidden className="size-4 animate-spin" /> : <Download aria-hidden className="size-4" />}
            Export
            <ChevronDown aria-hidden className="size-3.5" />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            align="end"
            sideOffset={4}
            className="z-50 min-w-40 rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
          >
            <DropdownMenu.Item className={itemClass} onSelect={() => void exporter.exportMarkdown()}>
              Markdown (.md)
            </DropdownMenu.Item>
            <DropdownMenu.Item className={itemClass} onSelect={() => void exporter.exportDocx()}>
              Word (.docx)
            </DropdownMenu.Item>
            <DropdownMenu.Item className={itemClass} onSelect={() => void exporter.exportPdf()}>
              PDF (.pdf)
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </ExplainedWhenDisabled>
  );
}
