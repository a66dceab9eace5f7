// The developer pane's readings of the registry's answers.
import { describe, expect, it } from 'vitest';
import { type Locale, translator } from '../../src/i18n';
import {
  capabilitiesOf,
  capabilityTitle,
  filesOf,
  gateRowsOf,
  guideLines,
  reloadedOf,
  replyError,
} from '../../src/views/developer/model';

describe('developer pane model', () => {
  it('marks the generator files as protected and the template ones as the developer s', () => {
    const files = filesOf({
      Files: [
        { Path: 'apps/t/app.appdef', ContentHash: '' },
        { Path: 'apps/t/main.gen.go', ContentHash: 'abc' },
      ],
    });
    expect(files).toEqual([
      { path: 'apps/t/app.appdef', hash: '', isProtected: false },
      { path: 'apps/t/main.gen.go', hash: 'abc', isProtected: true },
    ]);
  });

  it('reads gate rows with their detail and fix, and a reply error', () => {
    const rows = gateRowsOf({
      Passed: false,
      Results: [
        { Gate: 'build', Passed: true },
        { Gate: 'manifest_consistency', Passed: false, Error: { Gate: 'manifest_consistency', Detail: 'd', Fix: 'f' } },
      ],
    });
    expect(rows[0]).toEqual({ gate: 'build', passed: true, detail: '', fix: '' });
    expect(rows[1]).toEqual({ gate: 'manifest_consistency', passed: false, detail: 'd', fix: 'f' });
    expect(replyError({ Error: 'resolve .appdef: no .appdef file found in project root' })).toContain('resolve');
    expect(replyError(null)).toBe('');
  });

  it('reads capabilities and the guide in order', () => {
    const caps = capabilitiesOf({
      Capabilities: [
        { Capability: 'llm.invoke', RiskLevel: 'medium', Calls: [{ CallId: 'llm.chat', TargetCallId: 'aiaggregator.dispatch', Streaming: true }] },
      ],
    });
    expect(caps[0]!.calls[0]).toMatchObject({ id: 'llm.chat', target: 'aiaggregator.dispatch', streaming: true });
    expect(guideLines({ Workflow: [{ Order: 0, Title: 'Write', Detail: 'd' }], Security: ['s'] })).toEqual(['1. Write: d', 's']);
  });

  it.each([
    ['en', { Title: '读取文件系统', Titles: { 'en-US': 'Read file system', 'zh-CN': '读取文件系统' } }, 'Read file system'],
    ['zh-CN', { Title: '读取文件系统', Titles: { 'en-US': 'Read file system', 'zh-CN': '读取文件系统' } }, '读取文件系统'],
    ['en', { Title: '读取文件系统' }, 'Read file system'],
    ['zh-CN', { Title: '读取文件系统' }, '读取文件系统'],
  ])('titles a capability in %s as %j says', (locale, titles, shown) => {
    const [cap] = capabilitiesOf({ Capabilities: [{ Capability: 'fs.read', RiskLevel: 'low', ...titles }] });
    expect(capabilityTitle(cap!, locale, translator(locale as Locale))).toBe(shown);
  });

  it('reads the generation before and after a reload', () => {
    expect(reloadedOf({ Status: { Generation: 1 } }, { Status: { Generation: 2 }, StateVersion: 3 })).toEqual({
      generationBefore: 1,
      generationAfter: 2,
      stateVersion: 3,
    });
  });

  // Without titles in each language, the page shows its own by id, and no
  // Chinese in the English view for an id it lacks.
  it('titles a capability in the page language', () => {
    const cases = [
      { id: 'agent.observe', title: '监听 Agent 消息流（高风险）', en: 'Observe agent event stream (high risk)', zh: '监听 Agent 消息流（高风险）' },
      { id: 'shell.exec', title: '执行系统命令（高风险）', en: 'Execute system commands (high risk)', zh: '执行系统命令（高风险）' },
      { id: 'new.capability', title: '新能力', en: '', zh: '新能力' },
    ];
    for (const c of cases) {
      expect(capabilityTitle(c, 'en', translator('en')), c.id).toBe(c.en);
      expect(capabilityTitle(c, 'zh-CN', translator('zh-CN')), c.id).toBe(c.zh);
    }
  });
});
