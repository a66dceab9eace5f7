// A permission request as the conversation shows it: the change a write or
// an edit would make, the answer each choice sends, and a refused call's
// reason read from its result.
import { describe, expect, it } from 'vitest';
import { denialReason, permissionAnswer, proposedChange } from '../../src/views/conversation/model';

describe('approval', () => {
  it.each([
    ['project.write', '{"path":"b.txt","content":"new\\n"}', { path: 'b.txt', before: null, after: 'new\n' }],
    ['project.write', '{"Path":"b.txt","Content":"x"}', { path: 'b.txt', before: null, after: 'x' }],
    ['project.edit', '{"path":"a.txt","old_string":"a","new_string":"b"}', { path: 'a.txt', before: 'a', after: 'b' }],
    ['project.edit', '{"path":"a.txt","new_string":"all","overwrite":true}', { path: 'a.txt', before: null, after: 'all' }],
    ['project.shell', '{"command":"ls"}', null],
    ['project.write', 'not json', null],
    ['project.write', '{"content":"no path"}', null],
  ])('%s %s', (callable, input, want) => {
    expect(proposedChange(callable, input)).toEqual(want);
  });

  it('sends each choice as the agent reads it', () => {
    expect(permissionAnswer('once')).toBe('{"allowed":true}');
    expect(permissionAnswer('project')).toBe('{"allowed":true,"allowInProject":true}');
    expect(permissionAnswer('deny', '  ')).toBe('{"allowed":false}');
    expect(permissionAnswer('deny', ' use c.txt ')).toBe('{"allowed":false,"reason":"use c.txt"}');
  });

  it('reads a refusal and its reason from a result', () => {
    expect([denialReason('permission denied: use c.txt'), denialReason('permission denied: '), denialReason('disk full')]).toEqual([
      'use c.txt',
      '',
      null,
    ]);
  });
});
