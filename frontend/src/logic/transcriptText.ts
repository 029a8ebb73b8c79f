// How a transcript row reads: the text without spoken fillers, the time as
// "[MM:SS]", and the confidence as a coloured level.

const FILLERS = ['uh', 'um', 'er', 'ah', 'hmm', 'hm', 'eh', 'oh'];
// A filler as a whole word, with the commas and spaces after it.
const FILLER = new RegExp(`\\b(?:${FILLERS.join('|')})\\b[,\\s]*`, 'gi');

/**
 * The text with fillers removed; "[Silence]" for a blank text; the text as
 * given when nothing but fillers is left (a row never turns empty).
 */
export function cleanFillerWords(text: string): string {
  const cleaned = text.replace(FILLER, ' ').replace(/\s+/g, ' ').trim();
  if (cleaned) return cleaned;
  return text.trim() === '' ? '[Silence]' : text;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "[MM:SS]" of whole seconds (minutes are not folded into hours); "[--:--]" without a time. */
export function formatSegmentTime(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '[--:--]';
  const whole = Math.max(0, Math.floor(seconds));
  return `[${two(Math.floor(whole / 60))}:${two(whole % 60)}]`;
}

/** "MM:SS" of a running recording's active time. */
export function formatElapsed(seconds: number | null | undefined): string {
  const whole = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

export interface ConfidenceLevel {
  label: 'High confidence' | 'Good confidence' | 'Medium confidence' | 'Low confidence';
  colour: 'green' | 'yellow' | 'orange' | 'red';
}

export function confidenceLevel(confidence: number): ConfidenceLevel {
  if (confidence >= 0.8) return { label: 'High confidence', colour: 'green' };
  if (confidence >= 0.7) return { label: 'Good confidence', colour: 'yellow' };
  if (confidence >= 0.4) return { label: 'Medium confidence', colour: 'orange' };
  return { label: 'Low confidence', colour: 'red' };
}

export const confidencePercent = (confidence: number) => (confidence * 100).toFixed(0);

/** How many characters the streaming reveal adds per step: the whole text shows after about 53 steps. */
export const revealStep = (length: number) => Math.max(2, Math.ceil((length - 5) / 53));
