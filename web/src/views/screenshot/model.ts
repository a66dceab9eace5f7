// The screenshot overlay's geometry: the region between two points, the
// window under the pointer, and the page's pixels in the screen's.
import type { ScreenWindow } from '../../gateway/native_services';

export const SCREENSHOT_ROUTE = '/screenshot-overlay';

export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// A pointer that moved less than this between press and release clicked.
export const CLICK_SLOP = 3;

// The rectangle two corners span, in any order.
export function rectBetween(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

// The part of `r` on a screen of the given size, in whole pixels; null
// when nothing of it is.
export function clampRect(r: Rect, width: number, height: number): Rect | null {
  const x0 = Math.max(0, Math.round(r.x));
  const y0 = Math.max(0, Math.round(r.y));
  const x1 = Math.min(width, Math.round(r.x + r.width));
  const y1 = Math.min(height, Math.round(r.y + r.height));
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, width: x1 - x0, height: y1 - y0 } : null;
}

// The topmost window holding the point, or null.
export function windowAt(windows: ScreenWindow[], p: Point): ScreenWindow | null {
  let best: ScreenWindow | null = null;
  for (const w of windows) {
    const inside = p.x >= w.x && p.x < w.x + w.width && p.y >= w.y && p.y < w.y + w.height;
    if (inside && (!best || w.zOrder < best.zOrder)) best = w;
  }
  return best;
}

// A point of the page (CSS pixels) on the screen, the capture being shown
// across the whole page.
export function toScreen(p: Point, screen: { width: number; height: number }, page: { width: number; height: number }): Point {
  return { x: (p.x * screen.width) / page.width, y: (p.y * screen.height) / page.height };
}
