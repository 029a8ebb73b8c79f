// The factor that stretches every limit of the tests on a slow or busy machine:
// PELKO_TEST_TIME_SCALE, a number of at least 1 (unset or anything else: 1),
// the same factor the C++ tests read (tests/support/test_time.hpp).
export function timeScale(): number {
  const text = process.env.PELKO_TEST_TIME_SCALE ?? '';
  if (!/^[0-9]+(\.[0-9]+)?$/.test(text)) return 1;
  const factor = Number(text);
  return factor >= 1 && factor <= 1000 ? factor : 1;
}

/** `milliseconds`, a quiet machine's limit, stretched by the factor. */
export function scaled(milliseconds: number): number {
  return Math.ceil(milliseconds * timeScale());
}
