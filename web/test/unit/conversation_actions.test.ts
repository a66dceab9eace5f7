// What the conversation's history actions read of the transcript: the
// answer an undo takes back.
import { describe, expect, it } from 'vitest';
import { fromHistory, lastAnswerEnd } from '../../src/views/conversation/model';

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
