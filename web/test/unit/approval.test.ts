// A permission request as the conversation shows it: the change a write or
// an edit would make, the answer each choice sends, a refused call's reason
// read from its result, and the capabilities an app registration asks for.
import { describe, expect, it } from 'vitest';
import { callTarget } from '../../src/ui/approval_model';
import { denialReason, permissionAnswer, proposedChange, shownCapabilities } from '../../src/views/conversation/model';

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

  it.each([
    ['{"path":"b.txt","content":"x"}', { path: 'b.txt', command: '' }],
    ['{"Command":"npm test"}', { path: '', command: 'npm test' }],
    ['{"file_path":"a.txt","cmd":"ls"}', { path: 'a.txt', command: 'ls' }],
    ['{"path":"  ","query":"x"}', { path: '', command: '' }],
    ['["path"]', { path: '', command: '' }],
    ['not json', { path: '', command: '' }],
  ])('names what %s acts on', (input, want) => {
    expect(callTarget(input)).toEqual(want);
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

describe('shownCapabilities', () => {
  const capabilities = [
    { id: 'db.dial', risk: 'high', titles: { 'zh-CN': '解析数据库连接凭据', 'en-US': 'Resolve database credentials' } },
    { id: 'zh.only', risk: 'low', titles: { 'zh-CN': '只有中文' } },
    { id: 'en.only', risk: 'medium', titles: { 'en-US': 'English only', 'zh-CN': ' ' } },
    { id: 'x.unknown', risk: 'unknown' },
    { id: 'odd.risk', risk: 'severe', titles: {} },
    { risk: 'high' },
  ];
  it.each([
    [
      'en',
      [
        { id: 'db.dial', title: 'Resolve database credentials', risk: 'high' },
        { id: 'zh.only', title: '只有中文', risk: 'low' },
        { id: 'en.only', title: 'English only', risk: 'medium' },
        { id: 'x.unknown', title: 'x.unknown', risk: 'unknown' },
        { id: 'odd.risk', title: 'odd.risk', risk: 'unknown' },
      ],
    ],
    [
      'zh-CN',
      [
        { id: 'db.dial', title: '解析数据库连接凭据', risk: 'high' },
        { id: 'zh.only', title: '只有中文', risk: 'low' },
        { id: 'en.only', title: 'English only', risk: 'medium' },
        { id: 'x.unknown', title: 'x.unknown', risk: 'unknown' },
        { id: 'odd.risk', title: 'odd.risk', risk: 'unknown' },
      ],
    ],
  ])('titles each capability in %s, falling back to the other language and then the id', (locale, want) => {
    expect(shownCapabilities({ capabilities, permissions: ['ignored'] }, locale)).toEqual(want);
  });

  it('lists a request without details by its ids, with an unknown risk', () => {
    expect(shownCapabilities({ permissions: ['net', 'fs'] }, 'en')).toEqual([
      { id: 'net', title: 'net', risk: 'unknown' },
      { id: 'fs', title: 'fs', risk: 'unknown' },
    ]);
    expect(shownCapabilities({}, 'en')).toEqual([]);
  });
});
