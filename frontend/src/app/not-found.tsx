import { useEffect } from 'react';

export const NOT_FOUND_TITLE = '404: This page could not be found.';

/** The page for a route the interface does not know. It keeps its own colours, black on white or, in the dark theme, white on black. */
export default function NotFoundPage() {
  useEffect(() => {
    const previous = document.title;
    document.title = NOT_FOUND_TITLE;
    return () => {
      document.title = previous;
    };
  }, []);
  return (
    <div className="pelko-not-found" data-testid="not-found">
      <style>{`
.pelko-not-found{font-family:system-ui,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;height:100%;min-height:100vh;text-align:center;display:flex;flex-direction:column;align-items:center;justify-content:center;color:#000;background:#fff}
.pelko-not-found h1{display:inline-block;margin:0 20px 0 0;padding:0 23px 0 0;font-size:24px;font-weight:500;vertical-align:top;line-height:49px;border-right:1px solid rgba(0,0,0,.3)}
.pelko-not-found h2{font-size:14px;font-weight:400;line-height:49px;margin:0}
.dark .pelko-not-found{color:#fff;background:#000}.dark .pelko-not-found h1{border-right:1px solid rgba(255,255,255,.3)}
`}</style>
      <div>
        <h1>404</h1>
        <div style={{ display: 'inline-block' }}>
          <h2>This page could not be found.</h2>
        </div>
      </div>
    </div>
  );
}
