// The right panel's state: what a reload finds, and how opening, closing
// and choosing a tab are kept and told to the page.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  closePanel,
  OPEN_KEY,
  openPanel,
  panelState,
  setPanelTabs,
  storedPanel,
  TAB_KEY,
  togglePanel,
} from '../../src/ui/right_panel_state';

function store(entries: Record<string, string>) {
  const m = new Map(Object.entries(entries));
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
  };
}

describe('right panel state', () => {
  it.each([
    { name: 'nothing stored', stored: {}, want: { open: false, tab: 'browser' } },
    { name: 'open on a known tab', stored: { [OPEN_KEY]: 'true', [TAB_KEY]: 'apps' }, want: { open: true, tab: 'apps' } },
    { name: 'a tab no longer offered', stored: { [OPEN_KEY]: 'true', [TAB_KEY]: 'gone' }, want: { open: true, tab: 'browser' } },
    { name: 'anything but true is closed', stored: { [OPEN_KEY]: '1', [TAB_KEY]: 'apps' }, want: { open: false, tab: 'apps' } },
  ])('reads $name', ({ stored, want }) => {
    expect(storedPanel(store(stored), ['browser', 'apps'])).toEqual(want);
  });

  it('stays closed without tabs or with an unreadable store', () => {
    expect(storedPanel(store({ [OPEN_KEY]: 'true' }), [])).toEqual({ open: false, tab: '' });
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => undefined,
    };
    expect(storedPanel(broken, ['browser'])).toEqual({ open: false, tab: 'browser' });
  });

  describe('changes', () => {
    beforeEach(() => {
      vi.stubGlobal('localStorage', store({}));
      setPanelTabs(['browser', 'apps']);
    });

    it('keeps open state and tab for the next load', () => {
      openPanel('apps');
      expect(panelState()).toEqual({ open: true, tab: 'apps' });
      expect(storedPanel(localStorage, ['browser', 'apps'])).toEqual({ open: true, tab: 'apps' });
      closePanel();
      expect(storedPanel(localStorage, ['browser', 'apps'])).toEqual({ open: false, tab: 'apps' });
      // Reopening without a tab comes back to the one left.
      togglePanel();
      expect(panelState()).toEqual({ open: true, tab: 'apps' });
    });

    it('opens on the current tab when asked for one not offered', () => {
      openPanel('nowhere');
      expect(panelState()).toEqual({ open: true, tab: 'browser' });
    });
  });
});
