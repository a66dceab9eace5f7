// The service notices: read whichever way their id is named, kept as the
// events add and remove them, and an action turned into a form that names
// the call and every argument and sends them exactly.
import { describe, expect, it } from 'vitest';
import { actionForm, cardOf, withCard, withoutCard } from '../../src/ui/toast_cards';

describe('notices', () => {
  it.each([
    [{ ID: 'a', Title: 'T', Kind: 'warning' }, 'a', 'warning'],
    [{ Id: 'b', Title: 'T', Kind: '' }, 'b', 'info'],
    [{ Id: 'c', Title: 'T', Kind: 'Success' }, 'c', 'info'],
  ])('reads %j', (v, id, kind) => {
    expect([cardOf(v)?.Id, cardOf(v)?.Kind]).toEqual([id, kind]);
  });

  it('refuses what is no card', () => {
    expect([cardOf(null), cardOf({ Title: 'no id' })]).toEqual([null, null]);
  });

  it('adds, replaces and removes by id', () => {
    const a = cardOf({ Id: 'a', Title: 'one' })!;
    const b = cardOf({ Id: 'b', Title: 'two' })!;
    let cs = withCard(withCard([], a), b);
    cs = withCard(cs, { ...a, Title: 'one again' });
    expect(cs.map((c) => c.Title)).toEqual(['one again', 'two']);
    expect(withoutCard(cs, 'a').map((c) => c.Id)).toEqual(['b']);
  });

  it('shows the call and every argument of an action, and sends them as they are', () => {
    const card = cardOf({
      Id: 'n',
      Title: 'Gate',
      Source: 'agent-7',
      ActionLabel: 'Approve',
      ActionCallable: 'workspace.gate_approve',
      ActionArgs: { Gate: 'g1', Force: true, Count: 12n },
    })!;
    const f = actionForm(card)!;
    expect([f.callId, f.label, f.source]).toEqual(['workspace.gate_approve', 'Approve', 'agent-7']);
    expect(f.args).toEqual([
      ['Count', '12'],
      ['Force', 'true'],
      ['Gate', '"g1"'],
    ]);
    expect(f.payload).toEqual({ Gate: 'g1', Force: true, Count: 12n });
    expect(actionForm(cardOf({ Id: 'x', Title: 'plain' })!)).toBeNull();
  });
});
