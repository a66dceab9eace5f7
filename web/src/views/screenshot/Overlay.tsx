// The screenshot overlay, shown by the host's full-screen "Screenshot"
// window over the screen it captured: the capture fills the page, the user
// drags a region or clicks a window, and attaches it (Enter, or the
// button) or gives up (Escape, or the button). The host closes the window
// once it has the answer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { nativeHost } from '../../gateway/native_host';
import { finishScreenshot, pngDataURL, screenshotData, type ScreenCapture } from '../../gateway/native_services';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { CLICK_SLOP, clampRect, rectBetween, toScreen, windowAt, type Point, type Rect } from './model';

export function ScreenshotOverlay() {
  const t = useT();
  const host = useRef(nativeHost()).current;
  const [capture, setCapture] = useState<ScreenCapture | null>(null);
  const [selection, setSelection] = useState<Rect | null>(null);
  const [error, setError] = useState<unknown>(null);
  const drag = useRef<{ start: Point; moved: boolean } | null>(null);

  useEffect(() => {
    if (!host) return;
    screenshotData(host).then(setCapture, (e: unknown) => setError(e));
  }, [host]);

  const finish = useCallback(
    (region: Rect | null) => {
      if (!host) return;
      finishScreenshot(host, region).catch((e: unknown) => setError(e));
    },
    [host],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') finish(null);
      if (e.key === 'Enter' && selection) finish(selection);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [finish, selection]);

  if (!host) return null;
  const page = { width: window.innerWidth, height: window.innerHeight };
  const at = (e: React.MouseEvent): Point => (capture ? toScreen({ x: e.clientX, y: e.clientY }, capture, page) : { x: 0, y: 0 });
  // A screen rectangle in the page's pixels.
  const onPage = (r: Rect) =>
    capture
      ? {
          left: (r.x * page.width) / capture.width,
          top: (r.y * page.height) / capture.height,
          width: (r.width * page.width) / capture.width,
          height: (r.height * page.height) / capture.height,
        }
      : {};

  return (
    <div
      className="shot-overlay"
      data-shot-ready={capture ? 'true' : 'false'}
      data-shot-selection={selection ? `${selection.x},${selection.y},${selection.width},${selection.height}` : ''}
      // Mouse events rather than pointer events: the overlay covers the
      // screen, so the moves come here without a capture, and a press
      // starts neither a selection nor a drag of the page's own.
      onMouseDown={(e) => {
        if (!capture || e.button !== 0 || (e.target as HTMLElement).closest('.shot-bar')) return;
        e.preventDefault();
        drag.current = { start: at(e), moved: false };
      }}
      onMouseMove={(e) => {
        const d = drag.current;
        if (!d || !capture) return;
        const p = at(e);
        if (Math.abs(p.x - d.start.x) + Math.abs(p.y - d.start.y) >= CLICK_SLOP) d.moved = true;
        if (d.moved) setSelection(clampRect(rectBetween(d.start, p), capture.width, capture.height));
      }}
      onMouseUp={(e) => {
        const d = drag.current;
        drag.current = null;
        if (!d || !capture) return;
        if (d.moved) {
          setSelection(clampRect(rectBetween(d.start, at(e)), capture.width, capture.height));
          return;
        }
        // A click takes the window under it.
        const w = windowAt(capture.windows, at(e));
        setSelection(w ? clampRect(w, capture.width, capture.height) : null);
      }}
    >
      {capture && <img className="shot-capture" src={pngDataURL(capture.pngB64)} alt="" draggable={false} />}
      {selection && <div className="shot-selection" style={onPage(selection)} />}
      <div className="shot-bar row" role="toolbar">
        <span>{capture ? t('shot.hint') : t('shot.loading')}</span>
        {selection && <span data-shot-size>{t('shot.size', { width: selection.width, height: selection.height })}</span>}
        {error !== null && (
          <span className="shot-error">
            <Notice error={presentError(error, t)} />
          </span>
        )}
        <button type="button" data-action="shot-confirm" disabled={!selection} onClick={() => selection && finish(selection)}>
          {t('shot.confirm')}
        </button>
        <button type="button" data-action="shot-cancel" onClick={() => finish(null)}>
          {t('shot.cancel')}
        </button>
      </div>
    </div>
  );
}
