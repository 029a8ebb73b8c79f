import { confidenceLevel, confidencePercent } from '../../logic/transcriptText';

const COLOURS = {
  green: 'bg-green-600',
  yellow: 'bg-yellow-500',
  orange: 'bg-orange-500',
  red: 'bg-red-600',
} as const;

/** A small dot whose colour tells how sure the engine was of a segment. */
export function ConfidenceDot({ confidence }: { confidence: number }) {
  const { label, colour } = confidenceLevel(confidence);
  const percent = confidencePercent(confidence);
  return (
    <span
      role="img"
      aria-label={`Transcription confidence: ${percent}%`}
      title={`${percent}% confidence - ${label}`}
      data-level={colour}
      className={`inline-block h-2 w-2 shrink-0 rounded-full ${COLOURS[colour]}`}
    />
  );
}
