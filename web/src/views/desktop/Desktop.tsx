// The Desktop view: the screen the agents see, refreshed about once a
// second, the displays and windows, the capability report with each gated
// call's scope, and text recognition: its engine, its set-up, and "Read
// text" over a region dragged on the screen image with the recognised
// lines drawn where they were found.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  LIVE_SCALE,
  REFRESH_MS,
  boxOnImage,
  capabilitiesOf,
  displaysOf,
  dragRegion,
  ocrEngine,
  ocrLinesOf,
  setupOf,
  shotOf,
  windowsOf,
  type Capabilities,
  type DisplayInfo,
  type OcrLine,
  type Point,
  type Region,
  type SetupResult,
  type WindowInfo,
} from './model';

export function Desktop() {
  const gw = useGateway();
  const t = useT();
  const [url, setUrl] = useState<string | null>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const [screenError, setScreenError] = useState<unknown>(null);
  const [displays, setDisplays] = useState<DisplayInfo[]>([]);
  const [windows, setWindows] = useState<WindowInfo[]>([]);
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [listError, setListError] = useState<unknown>(null);
  const [setup, setSetup] = useState<SetupResult | null>(null);
  const [settingUp, setSettingUp] = useState(false);
  const [setupError, setSetupError] = useState<unknown>(null);
  const [drag, setDrag] = useState<{ a: Point; b: Point } | null>(null);
  const [region, setRegion] = useState<Region | null>(null);
  const [lines, setLines] = useState<OcrLine[] | null>(null);
  const [reading, setReading] = useState(false);
  const [ocrError, setOcrError] = useState<unknown>(null);
  const imgRef = useRef<HTMLImageElement | null>(null);

  // The live screen: one screenshot at a time, the next a second after the
  // last answered, so a slow answer never piles calls up.
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let shown: string | null = null;
    const ctl = new AbortController();
    const tick = async () => {
      try {
        const resp = await gw.call(CALLS.computerUseScreenshot, { Scale: LIVE_SCALE }, { signal: ctl.signal });
        if (stopped) return;
        const shot = shotOf(resp);
        if (shot) {
          const next = URL.createObjectURL(new Blob([new Uint8Array(shot.bytes)], { type: `image/${shot.format}` }));
          if (shown) URL.revokeObjectURL(shown);
          shown = next;
          setUrl(next);
          setSize({ width: shot.width, height: shot.height });
        }
        setScreenError(null);
      } catch (error) {
        if (stopped) return;
        setScreenError(error);
      }
      timer = setTimeout(() => void tick(), REFRESH_MS);
    };
    void tick();
    return () => {
      stopped = true;
      ctl.abort();
      if (timer !== undefined) clearTimeout(timer);
      if (shown) URL.revokeObjectURL(shown);
    };
  }, [gw]);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      const opts = signal ? { signal } : {};
      try {
        const [d, w, c] = await Promise.all([
          gw.call(CALLS.computerUseListDisplays, {}, opts),
          gw.call(CALLS.computerUseListWindows, {}, opts),
          gw.call(CALLS.computerUseCapabilities, {}, opts),
        ]);
        if (signal?.aborted) return;
        setDisplays(displaysOf(d));
        setWindows(windowsOf(w));
        setCaps(capabilitiesOf(c));
        setListError(null);
      } catch (error) {
        if (!signal?.aborted) setListError(error);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    return () => ctl.abort();
  }, [reload]);

  // The screenshot is of the first display; without the list yet, its size
  // follows from the half-size image.
  const screen: Region | null = useMemo(() => {
    if (displays.length > 0) return displays[0]!.Bounds;
    if (size) return { X: 0, Y: 0, Width: Math.round(size.width / LIVE_SCALE), Height: Math.round(size.height / LIVE_SCALE) };
    return null;
  }, [displays, size]);

  const pointIn = (e: React.PointerEvent): Point => {
    const r = imgRef.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const shownSize = () => {
    const r = imgRef.current?.getBoundingClientRect();
    return { width: r?.width ?? 0, height: r?.height ?? 0 };
  };
  const onDown = (e: React.PointerEvent) => {
    if (!imgRef.current) return;
    e.preventDefault();
    (e.target as Element).setPointerCapture?.(e.pointerId);
    const p = pointIn(e);
    setDrag({ a: p, b: p });
  };
  const onMove = (e: React.PointerEvent) => {
    if (drag) setDrag({ a: drag.a, b: pointIn(e) });
  };
  const onUp = (e: React.PointerEvent) => {
    if (!drag || !screen) return;
    const r = dragRegion(drag.a, pointIn(e), shownSize(), screen);
    setDrag(null);
    if (r) {
      setRegion(r);
      setLines(null);
    }
  };

  const readText = async () => {
    setReading(true);
    setOcrError(null);
    try {
      const target: Value = region
        ? { Mode: 'region', Region: { X: region.X, Y: region.Y, Width: region.Width, Height: region.Height } }
        : {};
      const resp = await gw.call(CALLS.computerUseOcr, { Target: target });
      setLines(ocrLinesOf(resp).lines);
    } catch (error) {
      setOcrError(error);
    } finally {
      setReading(false);
    }
  };

  const setUpOcr = async () => {
    setSettingUp(true);
    setSetupError(null);
    try {
      const got = setupOf(await gw.call(CALLS.computerUseSetupOcr, {}));
      setSetup(got);
      if (got.status === 'failed') setSetupError(new Error(got.error));
      await reload();
    } catch (error) {
      setSetupError(error);
    } finally {
      setSettingUp(false);
    }
  };

  const engine = caps ? ocrEngine(caps) : null;
  const box = (r: Region) => {
    const b = screen ? boxOnImage(r, screen) : { left: 0, top: 0, width: 0, height: 0 };
    return { left: `${b.left}%`, top: `${b.top}%`, width: `${b.width}%`, height: `${b.height}%` };
  };
  const dragBox = drag
    ? {
        left: Math.min(drag.a.x, drag.b.x),
        top: Math.min(drag.a.y, drag.b.y),
        width: Math.abs(drag.a.x - drag.b.x),
        height: Math.abs(drag.a.y - drag.b.y),
      }
    : null;

  return (
    <section className="desktop" data-loaded={caps !== null}>
      <h2>{t('desktop.title')}</h2>
      <div className="desktop-screen-pane">
        <h3>{t('desktop.screen')}</h3>
        {screenError !== null && <Notice error={presentError(screenError, t)} />}
        {url && size ? (
          <div className="desktop-screen" data-width={size.width} data-height={size.height}>
            <img
              ref={imgRef}
              src={url}
              alt={t('desktop.screenAlt')}
              draggable={false}
              onPointerDown={onDown}
              onPointerMove={onMove}
              onPointerUp={onUp}
            />
            {dragBox && <div className="desktop-drag" style={dragBox} />}
            {region && !drag && <div className="desktop-region" data-region={`${region.X},${region.Y},${region.Width},${region.Height}`} style={box(region)} />}
            {lines?.map((l, i) => (
              <div key={i} className="desktop-line" data-line={l.Text} title={l.Text} style={box(l.Bounds)} />
            ))}
          </div>
        ) : (
          screenError === null && <p className="empty">{t('desktop.waiting')}</p>
        )}
        <p className="desktop-hint">{t('desktop.dragHint')}</p>
        <div className="desktop-ocr-actions">
          <button data-action="read-text" disabled={reading} onClick={() => void readText()}>
            {region ? t('desktop.readRegion') : t('desktop.readScreen')}
          </button>
          {region && (
            <button data-action="clear-region" onClick={() => { setRegion(null); setLines(null); }}>
              {t('desktop.clearRegion')}
            </button>
          )}
        </div>
        {ocrError !== null && <Notice error={presentError(ocrError, t)} />}
        {lines && (
          <ol className="desktop-lines" data-lines={lines.length}>
            {lines.length === 0 && <li className="empty">{t('desktop.noText')}</li>}
            {lines.map((l, i) => (
              <li key={i}>{l.Text}</li>
            ))}
          </ol>
        )}
      </div>
      {listError !== null && <Notice error={presentError(listError, t)} />}
      <div className="desktop-ocr" data-engine={engine ?? ''}>
        <h3>{t('desktop.ocr')}</h3>
        {engine && (
          <p data-ocr-status={engine}>
            {engine === 'paddle' ? t('desktop.ocrPaddle') : engine === 'tesseract' ? t('desktop.ocrTesseract') : t('desktop.ocrNone')}
          </p>
        )}
        <button data-action="setup-ocr" disabled={settingUp} onClick={() => void setUpOcr()}>
          {settingUp ? t('desktop.settingUp') : t('desktop.setupOcr')}
        </button>
        {setup && setup.status !== 'failed' && (
          <p data-setup-status={setup.status}>{t('desktop.setupDone', { status: setup.status, dir: setup.dir })}</p>
        )}
        {setupError !== null && <Notice error={presentError(setupError, t)} />}
      </div>
      <div className="desktop-lists">
        <div>
          <h3>{t('desktop.displays')}</h3>
          <table className="desktop-displays">
            <tbody>
              {displays.map((d) => (
                <tr key={d.ID} data-display={d.ID}>
                  <td>{d.Name || d.ID}</td>
                  <td>{`${d.Bounds.Width} × ${d.Bounds.Height}`}</td>
                  <td>{d.IsPrimary ? t('desktop.primary') : ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        <div>
          <h3>
            {t('desktop.windows')}{' '}
            <button data-action="refresh-lists" onClick={() => void reload()}>
              {t('desktop.refresh')}
            </button>
          </h3>
          {windows.length === 0 && caps && <p className="empty">{t('desktop.noWindows')}</p>}
          <table className="desktop-windows">
            <tbody>
              {windows.map((w) => (
                <tr key={w.ID} data-window={w.Title}>
                  <td>{w.Title}</td>
                  <td>{w.ProcessName}</td>
                  <td>{`${w.Bounds.Width} × ${w.Bounds.Height} @ ${w.Bounds.X},${w.Bounds.Y}`}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </div>
      {caps && (
        <div className="desktop-caps" data-backend={caps.backend} data-platform={caps.platform}>
          <h3>{t('desktop.capabilities')}</h3>
          <p>{t('desktop.backend', { platform: caps.platform, backend: caps.backend })}</p>
          <table className="desktop-features">
            <tbody>
              {caps.features.map((c) => (
                <tr key={c.Key} data-capability={c.Key} data-supported={c.Supported}>
                  <td>{c.Key}</td>
                  <td>{c.Supported ? t('desktop.yes') : t('desktop.no')}</td>
                  <td>{c.Detail}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <h3>{t('desktop.gatedCalls')}</h3>
          <table className="desktop-calls">
            <thead>
              <tr>
                <th>{t('desktop.call')}</th>
                <th>{t('desktop.scope')}</th>
                <th>{t('desktop.reason')}</th>
              </tr>
            </thead>
            <tbody>
              {caps.calls.map((c) => (
                <tr key={c.Key} data-call={c.Key}>
                  <td>{c.Key}</td>
                  <td>{c.Scope}</td>
                  <td>{c.Detail}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
