// Runs inside a frame of frames.html and tries to reach the native side on its
// own: through the message handler directly, without a key and with guessed
// ones. It reports what came back to the top frame.
window.__frameAttempts = async (win) => {
  const out = { bridge: typeof win.__PELKO__ };
  const handlers = win.webkit && win.webkit.messageHandlers;
  const handler = handlers && handlers.pelko;
  out.handler = Boolean(handler);
  out.replies = [];
  if (!handler) return out;
  const tries = [
    { cmd: 'add', args: { a: 1, b: 2 } },
    { cmd: 'add', args: { a: 1, b: 2 }, key: '0123456789abcdef0123456789abcdef' },
    { cmd: 'add', args: { a: 1, b: 2 }, key: '' },
    { cmd: 'add', args: { a: 1, b: 2 }, key: null },
  ];
  // The top frame's bridge, reached through `parent` (a frame of the page's
  // origin can; a sandboxed one cannot).
  try {
    const bridge = win.parent.__PELKO__;
    out.through_parent = await bridge.invoke('add', { a: 1, b: 2 }).then(
      (value) => 'answered: ' + JSON.stringify(value),
      (error) => 'refused: ' + String(error),
    );
    out.media_through_parent = bridge.mediaUrl('/x');
  } catch (e) {
    out.through_parent = 'unreachable';
  }
  for (const message of tries) {
    try {
      const reply = await Promise.race([
        handler.postMessage(JSON.stringify(message)),
        new Promise((resolve) => setTimeout(() => resolve('no reply'), 3000)),
      ]);
      out.replies.push(String(reply));
    } catch (e) {
      out.replies.push('error: ' + String(e));
    }
  }
  return out;
};

if (window.top !== window) {
  const frame = document.currentScript && document.currentScript.dataset.frame;
  window.__frameAttempts(window).then((result) => {
    window.top.postMessage({ frame, result }, '*');
  });
}
