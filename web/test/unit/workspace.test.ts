// What a new agent may be given: the model choices read from the program's
// pools and model list become the slots the workspace takes, and read back
// from an agent's slot as the same choice; the branch of its own worktree
// is one git takes.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import {
  appProjectRequest,
  choiceOf,
  creatableKinds,
  modelChoices,
  modelLabel,
  worktreeBranch,
} from '../../src/views/workspace/model';

describe('model choices', () => {
  const choices = modelChoices(
    [
      { Id: 'system', Name: 'system' },
      { Id: 'fast', Name: 'Fast ones' },
      { Id: 'off', Name: 'off', Disabled: true },
    ],
    [{ Id: 'm1', Provider: 'p' }],
  );

  it('offers each pool that is on, then each provider model, and reads each back from its slot', () => {
    expect(choices.map((c) => c.key)).toEqual(['pool:system', 'pool:fast', 'unit:p/m1']);
    for (const c of choices) expect(choiceOf(c.slot)?.key).toBe(c.key);
    expect(choices[2]!.slot).toEqual({ Candidates: [{ kind: 'unit', Unit: { model: 'm1', provider: 'p' } }] });
  });

  it('names the automatic pool and a slot the kind fills in the language', () => {
    expect(modelLabel(choices[0]!.slot, translator('zh-CN'))).toBe('模型池 自动');
    expect(modelLabel(null, translator('en'))).toBe('the kind’s model');
  });
});

describe('creatableKinds', () => {
  it('keeps the kinds a user may create in a project', () => {
    const kinds = creatableKinds([
      { Kind: 'coder', UserCreatable: true },
      { Kind: 'coordinator', UserCreatable: true },
      { Kind: 'scout', UserCreatable: false },
    ]);
    expect(kinds.map((k) => k.Kind)).toEqual(['coder']);
  });
});

describe('worktreeBranch', () => {
  it.each([
    ['Picker', 'agent/picker'],
    ['My agent 2', 'agent/my-agent-2'],
    ['..~^:', 'agent/agent'],
    ['助手', 'agent/助手'],
  ])('%s', (name, branch) => expect(worktreeBranch(name)).toBe(branch));
});

describe('appProjectRequest', () => {
  it.each([
    ['native', ' notes ', '', '/data/', { Path: '/data/dev-app', Name: 'notes', AppKind: 'dev-app' }],
    ['script', 'tool', '', '/data', { Path: '/data/zarvoapp', Name: 'tool', AppKind: 'zarvoapp' }],
    ['native', 'notes', ' /home/u/apps ', '/data', { Path: '/home/u/apps', Name: 'notes', AppKind: 'dev-app' }],
    ['native', '  ', '/home/u/apps', '/data', null],
    ['native', 'notes', '', undefined, null],
  ] as const)('%s %s in %s', (kind, name, folder, system, want) =>
    expect(appProjectRequest(kind, name, folder, system)).toEqual(want),
  );
});

