// The Desktop view's logic: the computer-use answers read into what the
// view shows, the capability report split into features and gated calls,
// the engine that reads text, and a dragged region mapped to the screen
// and back onto the image.
import { describe, expect, it } from 'vitest';
import { boxOnImage, capabilitiesOf, dragRegion, ocrEngine, ocrLinesOf, shotOf, setupOf } from '../../src/views/desktop/model';

const SCREEN = { X: 0, Y: 0, Width: 1920, Height: 1080 };
const SHOWN = { width: 960, height: 540 };

describe('screenshots', () => {
  it('reads bytes and base64 alike and drops an answer without an image', () => {
    const bin = shotOf({ ImageBytes: new Uint8Array([0xff, 0xd8, 1]), Format: 'jpeg', Width: 960, Height: 540 });
    expect(bin).toEqual({ bytes: new Uint8Array([0xff, 0xd8, 1]), format: 'jpeg', width: 960, height: 540 });
    const b64 = shotOf({ ImageBytes: '/9gB', Width: 2n, Height: 3 });
    expect(Array.from(b64!.bytes)).toEqual([0xff, 0xd8, 1]);
    expect(b64!.width).toBe(2);
    expect(shotOf({ Unchanged: true, Width: 960 })).toBeNull();
  });
});

describe('capabilities', () => {
  const resp = {
    Platform: 'linux',
    Backend: 'x11',
    Items: [
      { Key: 'capture.screen', Supported: true, Detail: 'XShm' },
      { Key: 'ocr.paddle', Supported: false },
      { Key: 'ocr.tesseract', Supported: true },
      { Key: 'callable.computeruse.clipboard_get', Supported: true, Scope: 'clipboard.read', Detail: 'reads the clipboard' },
      { Key: 'callable.computeruse.interact', Supported: true, Scope: 'input', Detail: 'drives input' },
    ],
  };

  it('splits host features from gated calls, keeping their order and scopes', () => {
    const c = capabilitiesOf(resp);
    expect(c.backend).toBe('x11');
    expect(c.features.map((f) => f.Key)).toEqual(['capture.screen', 'ocr.paddle', 'ocr.tesseract']);
    expect(c.calls.map((f) => [f.Key, f.Scope])).toEqual([
      ['computeruse.clipboard_get', 'clipboard.read'],
      ['computeruse.interact', 'input'],
    ]);
  });

  it.each([
    [true, true, 'paddle'],
    [false, true, 'tesseract'],
    [true, false, 'paddle'],
    [false, false, 'none'],
  ] as const)('paddle %s, tesseract %s: the engine is %s', (paddle, tess, want) => {
    const c = capabilitiesOf({
      Items: [
        { Key: 'ocr.paddle', Supported: paddle },
        { Key: 'ocr.tesseract', Supported: tess },
      ],
    });
    expect(ocrEngine(c)).toBe(want);
  });

  it('reads a failed set-up with its error', () => {
    expect(setupOf({ Status: 'failed', Dir: '/x/lib/ocr', Error: 'paddle setup: download' })).toEqual({
      status: 'failed',
      dir: '/x/lib/ocr',
      error: 'paddle setup: download',
    });
  });
});

describe('regions', () => {
  it.each([
    ['a drag down and right', { x: 10, y: 20 }, { x: 110, y: 70 }, { X: 20, Y: 40, Width: 200, Height: 100 }],
    ['a drag up and left', { x: 110, y: 70 }, { x: 10, y: 20 }, { X: 20, Y: 40, Width: 200, Height: 100 }],
    ['a drag past the edge', { x: 900, y: 500 }, { x: 1200, y: 900 }, { X: 1800, Y: 1000, Width: 120, Height: 80 }],
    ['a click', { x: 10, y: 10 }, { x: 12, y: 11 }, null],
  ])('%s', (_name, a, b, want) => {
    expect(dragRegion(a, b, SHOWN, SCREEN)).toEqual(want);
  });

  it('follows the display origin and the shown size', () => {
    const second = { X: 1920, Y: 0, Width: 1280, Height: 720 };
    expect(dragRegion({ x: 0, y: 0 }, { x: 320, y: 180 }, { width: 640, height: 360 }, second)).toEqual({
      X: 1920,
      Y: 0,
      Width: 640,
      Height: 360,
    });
  });

  it('draws a recognised line where it was found on the image', () => {
    const { lines } = ocrLinesOf({ Lines: [{ Text: 'hello', Bounds: { X: 960, Y: 270, Width: 192, Height: 54 } }, { Text: '' }] });
    expect(lines).toHaveLength(1);
    expect(boxOnImage(lines[0]!.Bounds, SCREEN)).toEqual({ left: 50, top: 25, width: 10, height: 5 });
    const back = dragRegion({ x: 480, y: 135 }, { x: 576, y: 162 }, SHOWN, SCREEN);
    expect(back).toEqual(lines[0]!.Bounds);
  });
});
