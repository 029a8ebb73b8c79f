// The page's half of the analytics filter: the same catalogue the back end
// enforces (written into the build from one file), so an event or a value
// the back end would drop never leaves the page either. Free text never
// passes: model names become family buckets, language codes one of three
// words, and every other text must be a word of its vocabulary.
import { analyticsCatalogue } from '@pelko/analytics-catalogue';

type Catalogue = typeof analyticsCatalogue;
const catalogue: Catalogue = analyticsCatalogue;

const EVENTS = catalogue.events as Record<string, { properties: readonly string[]; interface?: readonly string[] }>;
const KINDS = catalogue.property_kinds as Record<string, readonly string[]>;
const VOCABULARIES = catalogue.vocabularies as readonly { properties: readonly string[]; words: readonly string[] }[];
const FAMILIES = catalogue.model_families as readonly {
  bucket: string;
  contains?: readonly string[];
  begins_with?: readonly string[];
}[];
const RENAMED = catalogue.interface_model_sources as Record<string, string>;
const ALWAYS = catalogue.always_allowed as readonly string[];

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

function kindOf(property: string): string | undefined {
  return Object.keys(KINDS).find((kind) => KINDS[kind].includes(property));
}

/** The family bucket of a model name, or null for a blank, overlong or controlled name. */
export function classifyModelFamily(name: string): string | null {
  const trimmed = name.trim();
  if (!trimmed || byteLength(trimmed) > catalogue.limits.model_name_length || CONTROL.test(trimmed)) return null;
  const lower = trimmed.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (FAMILIES.some((f) => f.bucket === lower)) return lower;
  for (const family of FAMILIES) {
    if (family.contains?.some((w) => lower.includes(w)) || family.begins_with?.some((w) => lower.startsWith(w))) {
      return family.bucket;
    }
  }
  return FAMILIES[FAMILIES.length - 1].bucket;
}

/** The value to send for `property`, or null when it may not be sent. */
export function checkValue(property: string, value: string): string | null {
  const kind = kindOf(property);
  if (kind === 'model_family') return classifyModelFamily(value);
  const v = value.trim();
  if (!v || byteLength(v) > catalogue.limits.value_length || CONTROL.test(v)) return null;
  const isNumber = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(v) && Number.isFinite(Number(v));
  switch (kind) {
    case 'boolean':
      return v === 'true' || v === 'false' ? v : null;
    case 'number':
      return isNumber ? v : null;
    case 'number_or_null':
      return isNumber || v === 'null' ? v : null;
    case 'version':
      return v === 'unknown' || (v.length <= 32 && /^\d[\d.+-]*$/.test(v)) ? v : null;
    case 'language':
      if (v === 'auto' || v === 'auto-translate' || v === 'specified') return v;
      return /^[a-z]{2}(-[A-Za-z]{2})?$/.test(v) ? 'specified' : null;
  }
  const vocabulary = VOCABULARIES.find((voc) => voc.properties.includes(property));
  return vocabulary?.words.includes(v) ? v : null;
}

/** Whether the catalogue knows the event. */
export function isKnownEvent(event: string): boolean {
  return Object.prototype.hasOwnProperty.call(EVENTS, event);
}

/**
 * The properties that may go with `event`, renamed and checked; null for an
 * event outside the catalogue. Every value is checked as text.
 */
export function filterProperties(event: string, properties: Record<string, unknown> = {}): Record<string, string> | null {
  if (!isKnownEvent(event)) return null;
  const entry = EVENTS[event];
  // The interface keeps a list of its own where it sends other properties than the back end.
  const allowed = new Set([...(entry.interface ?? entry.properties), ...ALWAYS]);
  const kept: Record<string, string> = {};
  for (const [name, raw] of Object.entries(properties)) {
    if (raw === undefined || raw === null || !allowed.has(name)) continue;
    const target = RENAMED[name] ?? name;
    const value = checkValue(target, String(raw));
    if (value !== null) kept[target] = value;
  }
  return kept;
}

/** Of an identification's properties only the platform and the architecture go on, checked. */
export function filterIdentify(properties: Record<string, unknown>): Record<string, string> {
  const kept: Record<string, string> = {};
  for (const name of ['platform', 'architecture']) {
    const raw = properties[name];
    if (raw === undefined || raw === null) continue;
    const value = checkValue(name, String(raw));
    if (value !== null) kept[name] = value;
  }
  return kept;
}

/** An installation identifier the back end accepts: "user_" and at least six letters, digits, "_" or "-". */
export function isValidUserId(id: string): boolean {
  return id.length <= 96 && /^user_[A-Za-z0-9_-]{6,}$/.test(id);
}
