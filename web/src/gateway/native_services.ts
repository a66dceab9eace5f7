// The desktop host's native services as the page uses them: the system
// clipboard (images as PNG in base64, and text), the file choosers,
// dragging files out of the page, and the crash event. Each function takes
// the host from nativeHost(), so callers offer these only in the desktop
// window.
import { detailObject, type NativeHost } from './native_host';

export const CRASH_EVENT = 'quillnest:crash';
export const PNG_MIME = 'image/png';

export interface ClipboardContent {
  hasImage: boolean;
  pngB64: string;
  hasText: boolean;
  text: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

// A clipboard read's result; anything missing reads as absent.
export function clipboardOf(result: unknown): ClipboardContent {
  const o = detailObject(result);
  const pngB64 = str(o['pngB64']);
  const text = str(o['text']);
  return { hasImage: o['hasImage'] === true && pngB64 !== '', pngB64, hasText: o['hasText'] === true, text };
}

// A chooser's result: the chosen paths, none when it was cancelled.
export function pathsOf(result: unknown): string[] {
  const paths = detailObject(result)['paths'];
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

export async function readClipboard(host: NativeHost): Promise<ClipboardContent> {
  return clipboardOf(await host.call('clipboard.read'));
}

// Puts an image and/or a text on the clipboard; the host refuses a write
// with neither.
export function writeClipboard(host: NativeHost, w: { pngB64?: string; text?: string }): Promise<void> {
  return host.request('clipboard.write', { pngB64: w.pngB64 ?? '', text: w.text ?? '' });
}

export interface FileFilter {
  displayName: string;
  pattern: string; // globs separated by ';'
}

// A chooser stays open for as long as the user wants: no time limit.
export async function pickFiles(host: NativeHost, o: { title?: string; multiple?: boolean; filters?: FileFilter[] } = {}) {
  return pathsOf(
    await host.call('dialog.openFile', { title: o.title ?? '', multiple: o.multiple ?? false, filters: o.filters ?? [] }, { timeoutMs: 0 }),
  );
}

// Starts the system drag of files: paths already on disk, and files the
// page holds, sent as an archive that lands in a folder named `root`.
// Resolves once the drag has ended, however long it lasts. Call it while
// the pointer's button is held (the drag carries on with it).
export async function dragOut(
  host: NativeHost,
  d: { localPaths?: string[]; files?: { name: string; content: string }[]; root?: string },
): Promise<void> {
  const archiveB64 = d.files?.length ? await tarGzBase64(d.files) : '';
  return host.request('dragout.start', { localPaths: d.localPaths ?? [], archiveB64, archiveRoot: d.root ?? '' }, { timeoutMs: 0 });
}

export interface CrashNotice {
  time: string; // RFC 3339
  error: string;
}

// The crash event's detail; null when it names no error.
export function crashOf(detail: unknown): CrashNotice | null {
  const o = detailObject(detail);
  const error = str(o['error']);
  return error ? { time: str(o['time']), error } : null;
}

// The host's error text for a run before that ended without a panic
// (killed, or the machine gone): the page says it in the user's language.
export const PREVIOUS_RUN_UNCLEAN = 'the previous run ended unexpectedly';

export interface BootCrash extends CrashNotice {
  logs: { ts: string; level: string; msg: string }[];
}

// The host's report of the run before when that run ended uncleanly (its
// "crash.boot" answer); null after a clean end.
export function bootCrashOf(result: unknown): BootCrash | null {
  if (result === null || result === undefined) return null;
  const notice = crashOf(result);
  if (!notice) return null;
  const logs = detailObject(result)['logs'];
  const lines = Array.isArray(logs)
    ? logs.map((l) => detailObject(l)).map((l) => ({ ts: str(l['ts']), level: str(l['level']), msg: str(l['msg']) }))
    : [];
  return { ...notice, logs: lines };
}

export async function bootCrash(host: NativeHost): Promise<BootCrash | null> {
  return bootCrashOf(await host.call('crash.boot'));
}

// A window the screenshot overlay offers, in screen pixels; zOrder 0 is
// the top one.
export interface ScreenWindow {
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
  zOrder: number;
}

// What the overlay shows: the captured screen and its windows.
export interface ScreenCapture {
  width: number;
  height: number;
  pngB64: string;
  windows: ScreenWindow[];
}

// A chosen region of the screen, in screen pixels, and its PNG.
export interface Screenshot {
  pngB64: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function screenCaptureOf(result: unknown): ScreenCapture {
  const o = detailObject(result);
  const windows = Array.isArray(o['windows']) ? o['windows'] : [];
  return {
    width: num(o['width']),
    height: num(o['height']),
    pngB64: str(o['pngB64']),
    windows: windows.map((w) => {
      const x = detailObject(w);
      return { title: str(x['Title']), x: num(x['X']), y: num(x['Y']), width: num(x['Width']), height: num(x['Height']), zOrder: num(x['ZOrder']) };
    }),
  };
}

// A screenshot's answer; null when the user gave up.
export function screenshotOf(result: unknown): Screenshot | null {
  const o = detailObject(result);
  const pngB64 = str(o['pngB64']);
  if (!pngB64) return null;
  return { pngB64, x: num(o['x']), y: num(o['y']), width: num(o['width']), height: num(o['height']) };
}

// Opens the host's screenshot overlay; resolves once the user chose a
// region (its PNG) or gave up (null).
export async function startScreenshot(host: NativeHost): Promise<Screenshot | null> {
  return screenshotOf(await host.call('screenshot.start', {}, { timeoutMs: 0 }));
}

// In the overlay window: the capture it shows.
export async function screenshotData(host: NativeHost): Promise<ScreenCapture> {
  return screenCaptureOf(await host.call('screenshot.data'));
}

// In the overlay window: the chosen region (screen pixels), or null to give
// up. The host closes the overlay once it took the answer; a region it
// refuses is its error.
export function finishScreenshot(host: NativeHost, region: { x: number; y: number; width: number; height: number } | null) {
  return host.request('screenshot.finish', region ? { ...region } : { cancel: true });
}

export function pngDataURL(b64: string): string {
  return `data:${PNG_MIME};base64,${b64}`;
}

export function isAbsolutePath(p: string): boolean {
  return p.startsWith('/');
}

export function baseName(p: string): string {
  const parts = p.split('/').filter((x) => x !== '');
  return parts[parts.length - 1] ?? '';
}

function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// A ustar header field: text, NUL-padded to its width.
function field(header: Uint8Array, at: number, width: number, value: string) {
  const b = new TextEncoder().encode(value);
  header.set(b.subarray(0, width), at);
}

function octal(n: number, width: number): string {
  return n.toString(8).padStart(width - 1, '0');
}

// A gzip-compressed tar of regular files (mode 0644), in base64: what the
// host's drag-out takes. Names are "/"-separated and relative.
export async function tarGzBase64(files: { name: string; content: string }[]): Promise<string> {
  const blocks: Uint8Array[] = [];
  for (const f of files) {
    const body = new TextEncoder().encode(f.content);
    const header = new Uint8Array(512);
    field(header, 0, 100, f.name);
    field(header, 100, 8, octal(0o644, 8));
    field(header, 108, 8, octal(0, 8));
    field(header, 116, 8, octal(0, 8));
    field(header, 124, 12, octal(body.length, 12));
    field(header, 136, 12, octal(Math.floor(Date.now() / 1000), 12));
    header.fill(0x20, 148, 156); // the checksum counts itself as blanks
    header[156] = 0x30; // a regular file
    field(header, 257, 6, 'ustar');
    field(header, 263, 2, '00');
    const sum = header.reduce((a, b) => a + b, 0);
    field(header, 148, 8, `${octal(sum, 7)}\0`);
    blocks.push(header, body, new Uint8Array((512 - (body.length % 512)) % 512));
  }
  blocks.push(new Uint8Array(1024));
  const tar = new Blob(blocks as BlobPart[]);
  const gz = await new Response(tar.stream().pipeThrough(new CompressionStream('gzip'))).arrayBuffer();
  return bytesToBase64(new Uint8Array(gz));
}
