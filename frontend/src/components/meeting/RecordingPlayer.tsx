// The meeting's recording, played inside the report. The shell serves
// recordings from its loopback media server; outside the shell, or when the
// file is missing or cannot be played, there is simply no player.
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from 'react';
import { Tooltip } from '../ui/tooltipParts';
import { Pause, Play } from 'lucide-react';
import { isInDesktopShell, recordingAudioUrl } from '../../bridge';
import { focusRing } from '../ui/styles';
import { formatChapterTime } from '../../logic/chapters';

export interface RecordingPlayerHandle {
  /** Moves to `seconds` (negative counts as 0) and plays from there. */
  seekTo(seconds: number): void;
}

export interface RecordingPlayerProps {
  folderPath: string | null | undefined;
  ref?: Ref<RecordingPlayerHandle>;
  /** Told the recording's length in seconds once the file says it (0 while unknown). */
  onLength?: (seconds: number) => void;
}

const HAVE_METADATA = 1;

const isInterrupted = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export function RecordingPlayer({ folderPath, ref, onLength }: RecordingPlayerProps) {
  const src = folderPath && isInDesktopShell() ? recordingAudioUrl(folderPath) : null;
  const audioRef = useRef<HTMLAudioElement>(null);
  // A seek asked for before the file's length is known; applied once it is.
  const pendingSeek = useRef<number | null>(null);
  const [failed, setFailed] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const lengthListener = useRef(onLength);
  lengthListener.current = onLength;
  useEffect(() => lengthListener.current?.(failed ? 0 : duration), [duration, failed]);

  // A failure hides the player for that recording only: another meeting gets a fresh start.
  const [shownFolder, setShownFolder] = useState(folderPath);
  if (shownFolder !== folderPath) {
    setShownFolder(folderPath);
    setFailed(false);
    setPlaying(false);
    setCurrentTime(0);
    setDuration(0);
  }
  useEffect(() => {
    pendingSeek.current = null;
  }, [src]);

  const fail = useCallback(() => setFailed(true), []);

  const play = useCallback(
    (audio: HTMLAudioElement) => {
      // A start the web view refuses (no decoder, no file) leaves nothing to play;
      // a start interrupted by a pause is not a refusal.
      try {
        Promise.resolve(audio.play()).catch((error: unknown) => {
          if (!isInterrupted(error)) fail();
        });
      } catch {
        fail();
      }
    },
    [fail],
  );

  useImperativeHandle(
    ref,
    () => ({
      seekTo(seconds: number) {
        const audio = audioRef.current;
        if (!audio) return;
        const target = Number.isFinite(seconds) ? Math.max(0, seconds) : 0;
        if (audio.readyState < HAVE_METADATA) pendingSeek.current = target;
        try {
          audio.currentTime = target;
        } catch {
          // Not seekable before its metadata: the pending seek applies it.
        }
        setCurrentTime(target);
        play(audio);
      },
    }),
    [play],
  );

  if (!src || failed) return null;

  const toggle = () => {
    const audio = audioRef.current;
    if (!audio) return;
    if (audio.paused) play(audio);
    else audio.pause();
  };

  const onMetadata = (audio: HTMLAudioElement) => {
    setDuration(Number.isFinite(audio.duration) ? audio.duration : 0);
    if (pendingSeek.current !== null) {
      audio.currentTime = pendingSeek.current;
      pendingSeek.current = null;
    }
  };

  const label = playing ? 'Pause' : 'Play recording';
  const knownLength = duration > 0;

  return (
    <div className="mx-6 mb-3 flex items-center gap-3 rounded-lg border bg-card px-3 py-2 text-card-foreground">
      <audio
        ref={audioRef}
        src={src}
        preload="metadata"
        onLoadedMetadata={(e) => onMetadata(e.currentTarget)}
        onDurationChange={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
        onTimeUpdate={(e) => setCurrentTime(e.currentTarget.currentTime)}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onError={fail}
      />
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <button
            type="button"
            aria-label={label}
            onClick={toggle}
            className={`flex size-9 shrink-0 items-center justify-center rounded-full bg-primary text-primary-foreground hover:bg-primary/90 ${focusRing}`}
          >
            {playing ? <Pause aria-hidden className="size-4" /> : <Play aria-hidden className="ml-0.5 size-4" />}
          </button>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content sideOffset={6} className="z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background">
            {label}
          </Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
      <span className="font-mono text-xs text-muted-foreground tabular-nums" data-testid="recording-current-time">
        {formatChapterTime(currentTime)}
      </span>
      <input
        type="range"
        aria-label="Seek"
        aria-valuetext={`${formatChapterTime(currentTime)} of ${formatChapterTime(duration)}`}
        min={0}
        max={knownLength ? duration : 0}
        step={0.1}
        value={knownLength ? Math.min(currentTime, duration) : 0}
        disabled={!knownLength}
        onChange={(e) => {
          const audio = audioRef.current;
          const to = Number(e.currentTarget.value);
          if (!audio || !Number.isFinite(to)) return;
          audio.currentTime = to;
          setCurrentTime(to);
        }}
        className={`h-1.5 min-w-0 flex-1 cursor-pointer accent-primary disabled:cursor-default ${focusRing}`}
      />
      <span className="font-mono text-xs text-muted-foreground tabular-nums" data-testid="recording-duration">
        {formatChapterTime(duration)}
      </span>
    </div>
  );
}
