import { describe, expect, it } from 'vitest';
import { nativeHost } from '../../src/gateway/native_host';
import { finishScreenshot, screenCaptureOf, screenshotOf, startScreenshot } from '../../src/gateway/native_services';
import { clampRect, rectBetween, toScreen, windowAt } from '../../src/views/screenshot/model';

describe('the screenshot overlay', () => {
  it('spans a region between two corners and keeps its part on the screen', () => {
    const cases: [Parameters<typeof rectBetween>, ReturnType<typeof clampRect>][] = [
      [[{ x: 300, y: 250 }, { x: 100, y: 100 }], { x: 100, y: 100, width: 200, height: 150 }],
      [[{ x: -20, y: 990 }, { x: 40, y: 1200 }], { x: 0, y: 990, width: 40, height: 10 }],
      [[{ x: 10.4, y: 10.6 }, { x: 20.5, y: 30.2 }], { x: 10, y: 11, width: 11, height: 19 }],
      [[{ x: 1700, y: 10 }, { x: 1800, y: 20 }], null],
      [[{ x: 5, y: 5 }, { x: 5, y: 50 }], null],
    ];
    for (const [[a, b], want] of cases) expect(clampRect(rectBetween(a, b), 1600, 1000)).toEqual(want);
  });

  it('takes the topmost window under the pointer and maps the page onto the screen', () => {
    const windows = [
      { title: 'back', x: 0, y: 0, width: 800, height: 600, zOrder: 1 },
      { title: 'front', x: 100, y: 100, width: 200, height: 200, zOrder: 0 },
    ];
    expect(windowAt(windows, { x: 150, y: 150 })?.title).toBe('front');
    expect(windowAt(windows, { x: 50, y: 50 })?.title).toBe('back');
    expect(windowAt(windows, { x: 300, y: 300 })?.title).toBe('back');
    expect(windowAt(windows, { x: 900, y: 50 })).toBeNull();
    expect(toScreen({ x: 195, y: 422 }, { width: 1600, height: 1000 }, { width: 390, height: 844 })).toEqual({ x: 800, y: 500 });
  });

  it('reads the capture and the answer, and asks the host as it expects', async () => {
    expect(screenCaptureOf({ width: 1600, height: 1000, pngB64: 'AA', windows: [{ Title: 'main', X: 1, Y: 2, Width: 3, Height: 4, ZOrder: 0 }] })).toEqual({
      width: 1600,
      height: 1000,
      pngB64: 'AA',
      windows: [{ title: 'main', x: 1, y: 2, width: 3, height: 4, zOrder: 0 }],
    });
    expect(screenshotOf({})).toBeNull();
    expect(screenshotOf({ pngB64: 'AA', x: 1, y: 2, width: 3, height: 4 })).toEqual({ pngB64: 'AA', x: 1, y: 2, width: 3, height: 4 });

    const sent: Record<string, unknown>[] = [];
    const listeners = new Set<(e: Event) => void>();
    const win = {
      location: { origin: 'http://127.0.0.1:1' },
      addEventListener: (_: string, l: (e: Event) => void) => listeners.add(l),
      removeEventListener: (_: string, l: (e: Event) => void) => listeners.delete(l),
      postMessage: (m: { text: string }) => {
        const req = JSON.parse(m.text.slice('quillnest-host:'.length)) as Record<string, unknown>;
        sent.push(req);
        const result = req['method'] === 'screenshot.start' ? {} : undefined;
        queueMicrotask(() => [...listeners].forEach((l) => l({ detail: JSON.stringify({ id: req['id'], method: req['method'], error: '', result }) } as unknown as Event)));
      },
    };
    const doc = { documentElement: { getAttribute: () => 'raw' }, defaultView: win } as unknown as Document;
    const host = nativeHost(doc)!;
    await expect(startScreenshot(host)).resolves.toBeNull();
    await finishScreenshot(host, { x: 1, y: 2, width: 3, height: 4 });
    await finishScreenshot(host, null);
    expect(sent.map(({ id: _, ...r }) => r)).toEqual([
      { method: 'screenshot.start', params: {} },
      { method: 'screenshot.finish', params: { x: 1, y: 2, width: 3, height: 4 } },
      { method: 'screenshot.finish', params: { cancel: true } },
    ]);
  });
});
