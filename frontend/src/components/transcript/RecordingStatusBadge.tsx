import { useRecordingState } from '../../contexts/RecordingStateContext';
import { formatElapsed } from '../../logic/transcriptText';

/** "Recording • 01:05" at the top of a running recording's transcript. */
export function RecordingStatusBadge({ isPaused }: { isPaused: boolean }) {
  const { activeDuration } = useRecordingState();
  return (
    <div className="pointer-events-none sticky top-0 z-10 flex justify-center py-2 animate-in">
      <div
        data-testid="recording-status-badge"
        className="flex items-center gap-2 rounded-full border bg-background/95 px-3 py-1 text-xs font-medium shadow-sm"
      >
        <span
          aria-hidden
          className={`h-2 w-2 rounded-full ${isPaused ? 'bg-orange-500' : 'animate-pulse bg-red-600'}`}
        />
        <span>
          {isPaused ? 'Paused' : 'Recording'} • {formatElapsed(activeDuration)}
        </span>
      </div>
    </div>
  );
}
