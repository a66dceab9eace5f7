// The update status the desktop host sends as "quillnest:update", read
// into what the banner shows.
import { detailObject } from '../../gateway/native_host';

export const UPDATE_EVENT = 'quillnest:update';

export interface UpdateStatus {
  phase: string;
  currentVersion: string;
  updateAvailable: boolean;
  remoteVersion: string;
  notes: string;
  progress: number;
  path: string;
  error: string;
}

export function statusOf(detail: unknown): UpdateStatus {
  const o = detailObject(detail);
  const remote = detailObject(o['remote']);
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const progress = typeof o['progress'] === 'number' ? Math.max(0, Math.min(100, Math.floor(o['progress']))) : 0;
  return {
    phase: str(o['phase']),
    currentVersion: str(o['current_version']),
    updateAvailable: o['update_available'] === true,
    remoteVersion: str(remote['public_version']),
    notes: str(remote['notes']),
    progress,
    path: str(o['path']),
    error: str(o['error']),
  };
}

// What the banner shows: nothing, an offer, a download under way, an
// installer ready, or a failed download that can be tried again.
export type Banner =
  | { kind: 'none' }
  | { kind: 'available'; version: string; notes: string }
  | { kind: 'downloading'; version: string; progress: number }
  | { kind: 'ready'; version: string }
  | { kind: 'failed'; version: string; error: string };

export function bannerOf(s: UpdateStatus, dismissed: boolean): Banner {
  if (s.phase === 'ready' && s.path) return { kind: 'ready', version: s.remoteVersion };
  if (s.phase === 'downloading') return { kind: 'downloading', version: s.remoteVersion, progress: s.progress };
  if (dismissed || !s.updateAvailable) return { kind: 'none' };
  // A failed check says nothing worth a banner; a failed download does.
  if (s.phase === 'error') return { kind: 'failed', version: s.remoteVersion, error: s.error };
  return { kind: 'available', version: s.remoteVersion, notes: s.notes };
}
