// What the conversation's history actions read of the transcript and of a
// kind: the answer an undo takes back and the files its turns changed, and
// the kind's save that changes only its auto-allowed tools.
import { describe, expect, it } from 'vitest';
import { fromHistory, kindSaveRequest, lastAnswerEnd, rewoundFiles, toolList } from '../../src/views/conversation/model';

describe('undo', () => {
  it.each([
    ['the last step of the newest answer', [['u1', 'user-1', 'user'], ['s1', 'turn-1', 'assistant'], ['s2', 'turn-1', 'assistant']], 's2'],
    ['a message sent after the answer', [['s1', 'turn-1', 'assistant'], ['u2', 'user-2', 'user']], 's1'],
    ['nothing answered yet', [['u1', 'user-1', 'user']], ''],
  ])('%s', (_name, steps, want) => {
    const tr = fromHistory({ Steps: steps.map(([Id, TurnId, Role]) => ({ Id: Id!, TurnId: TurnId!, Role: Role! })) });
    expect(lastAnswerEnd(tr)).toBe(want);
  });
});

describe('files an undo leaves', () => {
  const change = (Path: string) => ({ Path, Additions: 1, Deletions: 0 });
  it.each([
    [
      "the newest answer's, each file once, with a message sent after it",
      [['t1', ['old.txt']], ['t2', ['b.txt', 'a.txt', 'b.txt']], ['t3', []]],
      [['u1', 't1', 'user'], ['s1', 't1', 'assistant'], ['s2', 't2', 'assistant'], ['u3', 't3', 'user']],
      ['b.txt', 'a.txt'],
    ],
    ['none for an answer that changed nothing', [['t1', ['old.txt']], ['t2', []]], [['s1', 't1', 'assistant'], ['s2', 't2', 'assistant']], []],
    ['none with nothing to undo', [['t1', []]], [['u1', 't1', 'user']], []],
  ])('%s', (_name, turns, steps, want) => {
    const tr = fromHistory({
      Turns: (turns as [string, string[]][]).map(([Id, files]) => ({ Id, State: 'completed', FileChanges: files.map(change) })),
      Steps: (steps as string[][]).map(([Id, TurnId, Role]) => ({ Id: Id!, TurnId: TurnId!, Role: Role! })),
    });
    expect(rewoundFiles(tr)).toEqual(want);
  });
});

describe('kind tools', () => {
  it('reads one name a line, each once', () => {
    expect(toolList('project.write\n project.edit, project.write\n\n')).toEqual(['project.write', 'project.edit']);
  });

  it('sends the whole configuration back with only the tools changed', () => {
    const read = { Kind: 'coder', DisplayName: 'Coder', AutoAllowTools: ['a'], MaxTurns: 3, RemovedBundleIDs: ['x'], Fast: null };
    expect(kindSaveRequest(read, ['b', 'c'])).toEqual({ Kind: 'coder', DisplayName: 'Coder', AutoAllowTools: ['b', 'c'], MaxTurns: 3 });
  });
});
