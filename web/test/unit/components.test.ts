// The component picker's logic: the app id inside a bundle card id, the
// registry's descriptors read as cards named after their apps and with the
// bundle's description, the agent's mounts, and which cards are still
// mountable.
import { describe, expect, it } from 'vitest';
import {
  appIdOfCard,
  appNamesOf,
  bundleCardsOf,
  mountable,
  mountsOf,
  mountTitle,
} from '../../src/views/conversation/components';

describe('appIdOfCard', () => {
  const cases: [string, string][] = [
    ['app-bundle:web.notes:notes', 'web.notes'],
    // An app id may hold a colon; the slug never does.
    ['app-bundle:org:notes:notes-2', 'org:notes'],
    ['app-bundle:web.notes', ''],
    ['app-bundle::notes', ''],
    ['builtin:bundle:core', ''],
    ['', ''],
  ];
  for (const [card, app] of cases) {
    it(`reads "${card}"`, () => expect(appIdOfCard(card)).toBe(app));
  }
});

const descriptors = {
  Items: [
    {
      Ref: { CardId: 'app-bundle:web.notes:notes', Kind: 'bundle', Source: 'appmanager' },
      Title: 'Notes',
      Icon: 'package',
      Visual: { Icon: 'notebook-pen', Accent: 'amber', Emphasis: 'normal', Color: '#d97706' },
      Prompts: [
        { Id: 'app-bundle:web.notes:other', Text: 'not the body' },
        { Id: 'app-bundle:web.notes:notes:body', CardId: 'app-bundle:web.notes:notes', Text: 'Work with notes.' },
      ],
      Tools: [{ Id: 'app.web.notes.add_note' }, { Id: 'app.web.notes.list_notes' }],
    },
    // An app the registry's list does not name, without description or visual.
    { Ref: { CardId: 'app-bundle:web.other:bundle' }, Title: '', Icon: 'zap' },
    { Ref: { CardId: '' }, Title: 'no id' },
    'not a descriptor',
  ],
};

describe('bundleCardsOf', () => {
  const names = appNamesOf({ Items: [{ Id: 'web.notes', Name: 'Web Notes' }, { Id: 'web.bare', Name: '' }, { Name: 'no id' }] });

  it('names apps by the list, falling back to their ids', () => {
    expect([...names]).toEqual([
      ['web.notes', 'Web Notes'],
      ['web.bare', 'web.bare'],
    ]);
    expect(appNamesOf(null).size).toBe(0);
  });

  it('reads each card with its app, icon, description and tools', () => {
    expect(bundleCardsOf(descriptors, names)).toEqual([
      {
        CardID: 'app-bundle:web.notes:notes',
        AppID: 'web.notes',
        AppName: 'Web Notes',
        Title: 'Notes',
        Icon: 'notebook-pen',
        Description: 'Work with notes.',
        Tools: 2,
      },
      {
        CardID: 'app-bundle:web.other:bundle',
        AppID: 'web.other',
        AppName: 'web.other',
        Title: 'app-bundle:web.other:bundle',
        Icon: 'zap',
        Description: '',
        Tools: 0,
      },
    ]);
  });

  it('names a card without a title as a card is named: by its description\'s first line, else its id', () => {
    const cases: [string, string, string][] = [
      ['Clipper', 'Clip pages.', 'Clipper'],
      [' ', '## Clip pages\nand keep them.', 'Clip pages'],
      ['', '\n\nKeep clippings.\n', 'Keep clippings.'],
      ['', '', 'app-bundle:web.clip:clip'],
      ['', 'app-bundle:web.clip:clip', 'app-bundle:web.clip:clip'],
    ];
    for (const [title, text, want] of cases) {
      const card = 'app-bundle:web.clip:clip';
      const [got] = bundleCardsOf({ Items: [{ Ref: { CardId: card }, Title: title, Prompts: [{ Id: `${card}:body`, Text: text }] }] }, new Map());
      expect(got!.Title, `${title}/${text}`).toBe(want);
    }
  });

  it('reads an empty or broken reply as no cards', () => {
    expect(bundleCardsOf({}, names)).toEqual([]);
    expect(bundleCardsOf({ Items: null }, names)).toEqual([]);
  });
});

describe('mounts', () => {
  const listed = {
    Items: [
      { MountId: 'm1', CardId: 'builtin:bundle:core', Kind: 'bundle', Enabled: true, Scope: 'kind', Title: 'Core', Icon: 'code' },
      {
        CardId: 'app-bundle:web.notes:notes',
        Enabled: false,
        Scope: 'user',
        Title: ' ',
        Icon: 'package',
        Visual: { Icon: 'notebook-pen' },
      },
      { CardId: '', Title: 'no card' },
    ],
  };

  it('reads the agent\'s list in its order', () => {
    const m = mountsOf(listed);
    expect(m.map((x) => [x.CardID, x.Enabled, x.Icon, x.Scope])).toEqual([
      ['builtin:bundle:core', true, 'code', 'kind'],
      ['app-bundle:web.notes:notes', false, 'notebook-pen', 'user'],
    ]);
    expect(m.map((x) => mountTitle(x))).toEqual(['Core', 'app-bundle:web.notes:notes']);
    // A mount without a title of its own is named as its app's card is.
    const cards = bundleCardsOf(descriptors, new Map());
    expect(m.map((x) => mountTitle(x, cards))).toEqual(['Core', 'Notes']);
  });

  it('offers only the cards not mounted, a switched-off mount included', () => {
    const cards = bundleCardsOf(descriptors, new Map());
    expect(mountable(cards, mountsOf(listed)).map((c) => c.CardID)).toEqual(['app-bundle:web.other:bundle']);
    expect(mountable(cards, []).map((c) => c.CardID)).toEqual(['app-bundle:web.notes:notes', 'app-bundle:web.other:bundle']);
  });
});
