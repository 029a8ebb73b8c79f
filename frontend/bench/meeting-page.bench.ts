// The meeting page with a 20,000-segment transcript: how long it takes to show
// its first rows, and the longest frame while the transcript is scrolled
// through its pages and jumped to its last segment. Frames are timed with
// requestAnimationFrame; the ratio is to the longest frame of the same page
// left idle for as long, in the same browser.
import { it } from 'vitest';
import { launch, openPage } from '../tests/pages/browser';
import type { FakeMeeting } from '../tests/pages/fake-bridge';
import { startServer } from '../tests/pages/server';

const SEGMENTS = 20_000;
const SCROLL_FRAMES = 600;

const meeting: FakeMeeting = {
  id: 'meeting-long',
  title: 'All-hands',
  segments: Array.from({ length: SEGMENTS }, (_, i) => ({
    id: `seg-${i + 1}`,
    text: `Point ${i + 1}: the team goes through the quarter's figures and what comes next for the launch`,
    audioStartTime: i * 4,
    audioEndTime: i * 4 + 3.5,
    timestamp: '',
  })),
};

/** Runs in the page: rAF intervals for `frames` frames, scrolling the transcript 400 px each frame if asked. */
function frameTimes({ frames, scroll }: { frames: number; scroll: boolean }): Promise<number[]> {
  return new Promise((done) => {
    const view = document.querySelector<HTMLElement>('[data-testid=transcript-view]')!;
    const times: number[] = [];
    let last = performance.now();
    const tick = (now: number) => {
      times.push(now - last);
      last = now;
      if (scroll) view.scrollTop += 400;
      if (times.length < frames) requestAnimationFrame(tick);
      else done(times.slice(1));
    };
    requestAnimationFrame(tick);
  });
}

const summary = (times: number[]) => ({
  worst: Math.max(...times),
  over50: times.filter((t) => t > 50).length,
  mean: times.reduce((a, b) => a + b, 0) / times.length,
});

it('opens and scrolls a 20,000-segment meeting', async () => {
  const server = await startServer();
  const session = await launch();
  try {
    // The same page with a ten-segment meeting: what opening costs without the long transcript.
    const short = { ...meeting, id: 'meeting-short', segments: meeting.segments.slice(0, 10) };
    const timeToRows = async (m: FakeMeeting) => {
      const { page } = await openPage(session, { bridge: { meetings: [m] } });
      await page.goto(`${server.origin}/meeting-details?id=${m.id}`);
      await page.getByTestId('transcript-segment').first().waitFor();
      return { page, ms: await page.evaluate(() => performance.now()) };
    };
    const shortMs = (await timeToRows(short)).ms;
    const { page, ms: openMs } = await timeToRows(meeting);

    const idle = summary(await page.evaluate(frameTimes, { frames: SCROLL_FRAMES, scroll: false }));
    const scrolled = summary(await page.evaluate(frameTimes, { frames: SCROLL_FRAMES, scroll: true }));
    const loaded = await page.getByText(/^Showing \d+ of/).textContent();

    const jumpStart = Date.now();
    await page.evaluate(() => {
      window.history.pushState({}, '', '/meeting-details?id=meeting-long&segment=seg-20000&jump=1-1');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.locator('#segment-seg-20000[data-highlighted]').waitFor({ timeout: 300000 });
    const jumpMs = Date.now() - jumpStart;

    console.log(
      [
        `meeting page, ${SEGMENTS} segments:`,
        `  first rows shown ${openMs.toFixed(0)} ms after navigation (ten-segment meeting: ${shortMs.toFixed(0)} ms, ratio ${(openMs / shortMs).toFixed(2)})`,
        `  idle frames: worst ${idle.worst.toFixed(1)} ms, mean ${idle.mean.toFixed(1)} ms`,
        `  scrolling ${SCROLL_FRAMES} frames (${loaded}): worst ${scrolled.worst.toFixed(1)} ms, mean ${scrolled.mean.toFixed(1)} ms, ${scrolled.over50} frames over 50 ms`,
        `  worst scrolling frame / worst idle frame: ${(scrolled.worst / idle.worst).toFixed(2)}`,
        `  jump to the last segment (all pages loaded in turn): ${jumpMs} ms`,
      ].join('\n'),
    );
  } finally {
    await session.close();
    await server.close();
  }
});
