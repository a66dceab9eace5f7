// The Desktop view's state logic, apart from its components so that unit
// tests read it: the answers of the computer-use calls as the page holds
// them, the capability matrix split into host features and gated calls,
// the OCR status, and the conversions between the shown image and screen
// coordinates that a dragged region and the recognised lines need.

// A rectangle in screen pixels.
export interface Region {
  X: number;
  Y: number;
  Width: number;
  Height: number;
}

export interface Shot {
  bytes: Uint8Array;
  format: string;
  width: number;
  height: number;
}

export interface DisplayInfo {
  ID: number;
  Name: string;
  Bounds: Region;
  IsPrimary: boolean;
}

export interface WindowInfo {
  ID: number;
  Title: string;
  Bounds: Region;
  ProcessName: string;
}

export interface Capability {
  Key: string;
  Supported: boolean;
  Scope: string;
  Detail: string;
}

export interface Capabilities {
  platform: string;
  backend: string;
  features: Capability[];
  calls: Capability[];
}

export interface OcrLine {
  Text: string;
  Bounds: Region;
}

// The live screen is asked for about once a second, at half size.
export const REFRESH_MS = 1000;
export const LIVE_SCALE = 0.5;
// A drag shorter than this on either side is a click, not a region.
export const MIN_DRAG = 4;

const CALLABLE_PREFIX = 'callable.';

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Uint8Array) ? (v as Obj) : {};
}
function num(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'bigint') return Number(v);
  return 0;
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function items(v: unknown): unknown[] {
  const it = obj(v)['Items'];
  return Array.isArray(it) ? it : [];
}

export function regionOf(v: unknown): Region {
  const o = obj(v);
  return { X: num(o['X']), Y: num(o['Y']), Width: num(o['Width']), Height: num(o['Height']) };
}

// Image bytes arrive as bytes over the binary codec; a base64 text is taken
// too, as a JSON answer carries them.
function bytesOf(v: unknown): Uint8Array {
  if (v instanceof Uint8Array) return v;
  if (typeof v === 'string' && v) {
    const s = atob(v);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  return new Uint8Array();
}

// A screenshot answer; null for one without an image (an unchanged frame).
export function shotOf(resp: unknown): Shot | null {
  const o = obj(resp);
  const bytes = bytesOf(o['ImageBytes']);
  if (bytes.length === 0) return null;
  return { bytes, format: str(o['Format']) || 'jpeg', width: num(o['Width']), height: num(o['Height']) };
}

export function displaysOf(resp: unknown): DisplayInfo[] {
  return items(resp).map((it) => {
    const o = obj(it);
    return { ID: num(o['ID']), Name: str(o['Name']), Bounds: regionOf(o['Bounds']), IsPrimary: o['IsPrimary'] === true };
  });
}

export function windowsOf(resp: unknown): WindowInfo[] {
  return items(resp).map((it) => {
    const o = obj(it);
    return { ID: num(o['ID']), Title: str(o['Title']), Bounds: regionOf(o['Bounds']), ProcessName: str(o['ProcessName']) };
  });
}

// The report as two tables: what the host can do, and the calls with the
// scope each is gated by (listed by call id, as the report orders them).
export function capabilitiesOf(resp: unknown): Capabilities {
  const o = obj(resp);
  const features: Capability[] = [];
  const calls: Capability[] = [];
  for (const it of items(resp)) {
    const c = obj(it);
    const cap: Capability = { Key: str(c['Key']), Supported: c['Supported'] === true, Scope: str(c['Scope']), Detail: str(c['Detail']) };
    if (cap.Key.startsWith(CALLABLE_PREFIX)) calls.push({ ...cap, Key: cap.Key.slice(CALLABLE_PREFIX.length) });
    else features.push(cap);
  }
  return { platform: str(o['Platform']), backend: str(o['Backend']), features, calls };
}

export type OcrEngine = 'paddle' | 'tesseract' | 'none';

// Which engine reads text: the embedded one once its models are set up,
// else the external tool, else none.
export function ocrEngine(caps: Capabilities): OcrEngine {
  const has = (k: string) => caps.features.some((c) => c.Key === k && c.Supported);
  if (has('ocr.paddle')) return 'paddle';
  if (has('ocr.tesseract')) return 'tesseract';
  return 'none';
}

export interface SetupResult {
  status: string;
  dir: string;
  error: string;
}

export function setupOf(resp: unknown): SetupResult {
  const o = obj(resp);
  return { status: str(o['Status']), dir: str(o['Dir']), error: str(o['Error']) };
}

export interface Point {
  x: number;
  y: number;
}

// The screen rectangle a drag over the shown image covers. `shown` is the
// image's size on the page, `shot` the screenshot's, `screen` the display's
// bounds; the drag's ends may come in any order and are kept inside the
// image. Null for a drag too small to be a region.
export function dragRegion(a: Point, b: Point, shown: { width: number; height: number }, screen: Region): Region | null {
  if (shown.width <= 0 || shown.height <= 0) return null;
  const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), max);
  const x0 = clamp(Math.min(a.x, b.x), shown.width);
  const x1 = clamp(Math.max(a.x, b.x), shown.width);
  const y0 = clamp(Math.min(a.y, b.y), shown.height);
  const y1 = clamp(Math.max(a.y, b.y), shown.height);
  if (x1 - x0 < MIN_DRAG || y1 - y0 < MIN_DRAG) return null;
  const sx = screen.Width / shown.width;
  const sy = screen.Height / shown.height;
  const X = Math.round(x0 * sx);
  const Y = Math.round(y0 * sy);
  return {
    X: screen.X + X,
    Y: screen.Y + Y,
    Width: Math.max(1, Math.round(x1 * sx) - X),
    Height: Math.max(1, Math.round(y1 * sy) - Y),
  };
}

// Where a screen rectangle falls on the shown image, as percentages of the
// image's size, so that a box drawn over the image follows its scaling.
export function boxOnImage(r: Region, screen: Region): { left: number; top: number; width: number; height: number } {
  if (screen.Width <= 0 || screen.Height <= 0) return { left: 0, top: 0, width: 0, height: 0 };
  return {
    left: ((r.X - screen.X) / screen.Width) * 100,
    top: ((r.Y - screen.Y) / screen.Height) * 100,
    width: (r.Width / screen.Width) * 100,
    height: (r.Height / screen.Height) * 100,
  };
}

export function ocrLinesOf(resp: unknown): { text: string; lines: OcrLine[]; engine: string } {
  const o = obj(resp);
  const lines: OcrLine[] = [];
  const raw = o['Lines'];
  for (const it of Array.isArray(raw) ? raw : []) {
    const l = obj(it);
    const text = str(l['Text']);
    if (text) lines.push({ Text: text, Bounds: regionOf(l['Bounds']) });
  }
  return { text: str(o['Text']), lines, engine: str(o['Engine']) };
}
