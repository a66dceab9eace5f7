// The right panel's state: whether it is open and which of its tabs shows.
// It is one state for the whole page, kept in localStorage so that a
// reload finds the panel as the user left it; the shell and any view (a
// view that offers to open a tab) read and change it through this module,
// and every user of the hook sees a change at once.
import { useEffect, useState, type ComponentType } from 'react';
import type { MessageKey } from '../i18n';

// One tab of the right panel: its id, its label and what it shows.
export type PanelTab = { id: string; label: MessageKey; component: ComponentType };

export type PanelState = { open: boolean; tab: string };

export const OPEN_KEY = 'qn.rightPanel.open';
export const TAB_KEY = 'qn.rightPanel.tab';
export const CLOSED: PanelState = { open: false, tab: '' };

type Store = Pick<Storage, 'getItem' | 'setItem'>;

// The stored state, read against the tabs there are: a tab that is no
// longer offered (or none stored) falls back to the first; anything but an
// explicit "true" leaves the panel closed.
export function storedPanel(store: Store | undefined, tabs: readonly string[]): PanelState {
  let open: string | null = null;
  let tab: string | null = null;
  try {
    open = store?.getItem(OPEN_KEY) ?? null;
    tab = store?.getItem(TAB_KEY) ?? null;
  } catch {
    // A store the page may not read leaves the panel closed.
  }
  const first = tabs[0] ?? '';
  return { open: open === 'true' && first !== '', tab: tab !== null && tabs.includes(tab) ? tab : first };
}

function storage(): Store | undefined {
  return typeof localStorage === 'undefined' ? undefined : localStorage;
}

const listeners = new Set<(s: PanelState) => void>();
let tabIds: readonly string[] = [];
let current: PanelState = CLOSED;

// The shell names the tabs once, before anything reads the state.
export function setPanelTabs(ids: readonly string[]): void {
  tabIds = ids;
  current = storedPanel(storage(), ids);
}

function set(next: PanelState): void {
  if (next.open === current.open && next.tab === current.tab) return;
  current = next;
  try {
    storage()?.setItem(OPEN_KEY, String(next.open));
    storage()?.setItem(TAB_KEY, next.tab);
  } catch {
    // Not kept across reloads then; the page still follows the change.
  }
  for (const l of [...listeners]) l(current);
}

export function panelState(): PanelState {
  return current;
}

// Opens the panel on a tab (the current one when none is named or the
// named one is not offered).
export function openPanel(tab?: string): void {
  set({ open: true, tab: tab !== undefined && tabIds.includes(tab) ? tab : current.tab });
}

export function closePanel(): void {
  set({ ...current, open: false });
}

export function togglePanel(): void {
  if (current.open) closePanel();
  else openPanel();
}

export function usePanel(): PanelState {
  const [s, setS] = useState(current);
  useEffect(() => {
    listeners.add(setS);
    setS(current);
    return () => {
      listeners.delete(setS);
    };
  }, []);
  return s;
}
