// A tool call named by what it does, in both languages, however the
// program or the model spells the tool; one the page has no words for is
// left to its id. A usage error code is said in words too.
import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { zhCN } from '../../src/i18n/zh-CN';
import { bareTool, callAction } from '../../src/ui/call_actions';
import { errorCodeKey } from '../../src/views/usage/model';

describe('what a call does', () => {
  it.each([
    ['project.shell_exec', 'run a command', '运行命令'],
    ['project-rm', 'remove a file', '删除文件'],
    ['project.git_add', 'stage files', '暂存文件'],
    ['fork_general', 'start a helper agent', '启动助手智能体'],
    ['plan_submit', 'propose a plan', '提出计划'],
    ['write', 'write a file', '写入文件'],
  ])('%s is said as "%s"', (id, english, chinese) => {
    const key = callAction(id);
    expect(key).not.toBeNull();
    expect([en[key!], zhCN[key!]]).toEqual([english, chinese]);
  });

  it('leaves a tool it has no words for to its id', () => {
    expect(callAction('frobnicate')).toBeNull();
    expect(bareTool('Project.Frobnicate')).toBe('frobnicate');
  });
});

describe('a usage error code', () => {
  it.each([
    ['server_error', 'the provider failed'],
    ['rate_limit', 'too many requests'],
  ])('%s is said as "%s"', (code, said) => {
    expect(en[errorCodeKey(code)!]).toBe(said);
  });

  it('keeps a code it has no words for', () => {
    expect(errorCodeKey('teapot')).toBeNull();
  });
});
