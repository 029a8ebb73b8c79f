// Exports the approved summary as Markdown, Word or PDF. Each export reads
// the draft as it is at the moment the user asks (the review panel passes its
// local copy), so an approval made a moment earlier counts at once.
import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { toast } from '../components/ui/toast';
import { Analytics } from '../services/analytics';
import { downloadBlob } from '../services/export/download';
import { writeDocx } from '../services/export/docx';
import {
  buildExportDocumentModel,
  buildExportMeta,
  EXPORT_FORMATS,
  ExportApprovalError,
  ExportSourceLinkError,
  hasExportContent,
  localeClock,
  type ExportClock,
  type ExportDocumentModel,
  type ExportFormat,
  type SegmentLoader,
} from '../services/export/exportModel';
import { exportFileName } from '../services/export/fileName';
import { writeMarkdown } from '../services/export/markdown';
import { writePdf } from '../services/export/pdf';
import { fetchAllMeetingTranscripts } from '../services/meetingTranscripts';
import type { SummaryDraftResponse } from '../services/summaryDraft';

export interface UseSummaryExportOptions {
  meetingId: string;
  draftResponse: SummaryDraftResponse | null;
  meetingTitle?: string;
  meetingDate?: string;
  /** The export time as shown in the file; the user's locale by default. */
  clock?: ExportClock;
  /** Reads the meeting's transcript segments; the back end by default. */
  loadSegments?: SegmentLoader;
}

export interface SummaryExport {
  exportMarkdown: () => Promise<void>;
  exportDocx: () => Promise<void>;
  exportPdf: () => Promise<void>;
  isExporting: boolean;
}

const WRITERS: Record<ExportFormat, (model: ExportDocumentModel) => string | Blob | Promise<Blob>> = {
  markdown: writeMarkdown,
  docx: writeDocx,
  pdf: writePdf,
};

function showFailure(error: unknown) {
  if (error instanceof ExportApprovalError) {
    toast.error('Export blocked: approve the whole summary first', {
      description: 'Approved blocks or action items alone are not enough. Approve the summary, then try again.',
    });
  } else if (error instanceof ExportSourceLinkError) {
    toast.error('Export blocked: source link missing', {
      description: 'Every approved AI item must resolve to a transcript timestamp. Refresh the meeting and try again.',
    });
  } else {
    toast.error("Couldn't export the summary", { description: 'Please try again in a moment.' });
  }
}

export function useSummaryExport(options: UseSummaryExportOptions): SummaryExport {
  const [isExporting, setExporting] = useState(false);
  // The latest inputs, read when an export starts rather than when it was bound.
  const latest = useRef(options);
  useLayoutEffect(() => {
    latest.current = options;
  });

  const run = useCallback(async (format: ExportFormat) => {
    const { meetingId, draftResponse, meetingTitle, meetingDate, clock = localeClock, loadSegments = fetchAllMeetingTranscripts } =
      latest.current;
    setExporting(true);
    try {
      if (!draftResponse) throw new ExportApprovalError();
      const meta = buildExportMeta({ meetingId, meetingTitle, meetingDate, draftResponse }, clock);
      const model = await buildExportDocumentModel(draftResponse, meta, loadSegments);
      if (!hasExportContent(model)) {
        toast.error('Nothing approved to export yet');
        return;
      }
      const { extension, mediaType, successLabel } = EXPORT_FORMATS[format];
      const output = await WRITERS[format](model);
      const blob = typeof output === 'string' ? new Blob([output], { type: mediaType }) : output;
      const saved = downloadBlob(blob, exportFileName(meetingTitle, extension));
      const shown = toast.success(`Summary exported to ${successLabel}`);
      // The toast names the folder and the file once the shell says where it went.
      void saved.then((place) => {
        if (place) {
          toast.success(`Summary exported to ${successLabel}`, {
            id: shown,
            description: `Saved as "${place.file}" in ${place.folder}`,
          });
        }
      });
      Analytics.trackExport({ format }).catch(() => {});
    } catch (error) {
      showFailure(error);
    } finally {
      setExporting(false);
    }
  }, []);

  return {
    exportMarkdown: useCallback(() => run('markdown'), [run]),
    exportDocx: useCallback(() => run('docx'), [run]),
    exportPdf: useCallback(() => run('pdf'), [run]),
    isExporting,
  };
}
