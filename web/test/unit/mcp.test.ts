// The tool servers' logic: views read as the registry lists them, status
// events laid over them, the form's configuration with its secret values
// kept by name, and a test call's arguments and content blocks.
import { describe, expect, it } from 'vitest';
import {
  argumentsOf,
  argumentsTemplate,
  configOfDraft,
  configWithEnabled,
  dotOf,
  draftOf,
  EMPTY_DRAFT,
  imageSource,
  serversOf,
  toolsOf,
  troublesAfter,
  withStatusEvent,
} from '../../src/views/settings/mcp_model';

const listed = {
  Items: [
    {
      Id: 'srv-0',
      Name: 'everything',
      Transport: 'stdio',
      Enabled: true,
      Stdio: { Command: 'node', Args: ['index.js', 'stdio'], Env: [{ Key: 'A_VAR', Configured: true }, { Key: 'Z_VAR', Configured: true }] },
      Http: null,
      Status: { Id: 'srv-0', Connected: false, ToolCount: 0, Error: '' },
    },
    { Name: 'no id' },
  ],
};

describe('tool servers model', () => {
  it('reads views and lays status events over them', () => {
    const servers = serversOf(listed);
    expect(servers).toHaveLength(1);
    expect(servers[0]).toMatchObject({ Id: 'srv-0', Command: 'node', Args: ['index.js', 'stdio'], EnvKeys: ['A_VAR', 'Z_VAR'] });
    expect(dotOf(servers[0]!)).toBe('disconnected');
    const live = withStatusEvent(servers, { Status: { Id: 'srv-0', Connected: true, ToolCount: 13 } });
    expect(live.known).toBe(true);
    expect(dotOf(live.servers[0]!)).toBe('connected');
    expect(live.servers[0]!.Status.ToolCount).toBe(13);
    const failed = withStatusEvent(live.servers, { Status: { Id: 'srv-0', Connected: true, ToolCount: 13, Error: 'boom' } });
    expect(dotOf(failed.servers[0]!)).toBe('error');
    expect(withStatusEvent(servers, { Status: { Id: 'srv-7', Connected: true } }).known).toBe(false);
    expect(dotOf({ ...servers[0]!, Enabled: false })).toBe('disabled');
  });

  // Ten attempts are ten status events: the row keeps one trouble, its
  // count and the last cause named, also once the service gives up.
  it('sums the reconnect attempts up as one trouble', () => {
    const servers = serversOf(listed);
    const cause = 'initialize stdio server "everything": EOF';
    let troubles = troublesAfter(new Map(), servers);
    expect(troubles.size).toBe(0);
    for (const error of [
      'connection lost: EOF',
      ...Array.from({ length: 10 }, (_, i) => `reconnect attempt ${i + 1}/10 failed: ${cause}`),
      'reconnect failed after 10 attempts',
    ]) {
      const next = withStatusEvent(servers, { Status: { Id: 'srv-0', Connected: false, Error: error } });
      troubles = troublesAfter(troubles, next.servers);
      expect(troubles.size).toBe(1);
    }
    expect(troubles.get('srv-0')).toEqual({ cause, attempts: 10, gaveUp: true });
    const first = troublesAfter(new Map(), withStatusEvent(servers, { Status: { Id: 'srv-0', Error: 'connection lost: EOF' } }).servers);
    expect(first.get('srv-0')).toEqual({ cause: 'connection lost: EOF', attempts: 0, gaveUp: false });
    expect(troublesAfter(troubles, servers).size).toBe(0);
  });

  it('sends kept secrets by name with empty values, new ones as typed', () => {
    const d = draftOf(serversOf(listed)[0]!);
    expect(d.env.every((e) => e.kept && e.value === '')).toBe(true);
    d.env.push({ key: ' NEW ', value: 'v1', kept: false });
    d.args = 'index.js\n\nwith blank\r\n';
    const made = configOfDraft(d);
    expect(made).toEqual({
      config: {
        Id: 'srv-0',
        Name: 'everything',
        Transport: 'stdio',
        Enabled: true,
        Stdio: { Command: 'node', Args: ['index.js', 'with blank'], Env: { A_VAR: '', Z_VAR: '', NEW: 'v1' } },
      },
    });
    expect(configWithEnabled(serversOf(listed)[0]!, false)).toMatchObject({ Enabled: false, Stdio: { Env: { A_VAR: '', Z_VAR: '' } } });
  });

  it('says the plain omissions before sending', () => {
    const cases: [Partial<typeof EMPTY_DRAFT>, string][] = [
      [{ name: ' ' }, 'mcp.problemName'],
      [{ name: 'x' }, 'mcp.problemCommand'],
      [{ name: 'x', transport: 'http' }, 'mcp.problemUrl'],
      [{ name: 'x', command: 'node', env: [{ key: '', value: 'secret', kept: false }] }, 'mcp.problemKey'],
    ];
    for (const [d, problem] of cases) expect(configOfDraft({ ...EMPTY_DRAFT, ...d })).toEqual({ problem });
    expect(configOfDraft({ ...EMPTY_DRAFT, name: 'h', transport: 'http', url: 'http://127.0.0.1:9/mcp', proxy: ' p ' })).toMatchObject({
      config: { Http: { Url: 'http://127.0.0.1:9/mcp', Headers: {}, Proxy: 'p' } },
    });
  });

  it('reads tools, arguments and image blocks', () => {
    const resp = { Servers: [{ Id: 'srv-0', Tools: [{ Name: 'echo', InputSchema: '{"properties":{"message":{"type":"string"},"n":{"type":"number"}},"required":["message","n"]}' }] }] };
    expect(toolsOf(resp, 'srv-0')![0]!.Name).toBe('echo');
    expect(toolsOf(resp, 'srv-1')).toBeNull();
    expect(JSON.parse(argumentsTemplate(toolsOf(resp, 'srv-0')![0]!.InputSchema))).toEqual({ message: '', n: 0 });
    expect(argumentsOf('')).toEqual({ args: {} });
    expect(argumentsOf('{"a":1}')).toEqual({ args: { a: 1 } });
    for (const bad of ['[1]', '"x"', '{', 'null']) expect(argumentsOf(bad)).toEqual({ problem: 'mcp.problemArguments' });
    const block = { Type: 'image', Text: '', Data: 'iVBORw0KGgo=', MimeType: 'image/png' };
    expect(imageSource(block)).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(imageSource({ ...block, MimeType: 'text/html' })).toBeNull();
    expect(imageSource({ ...block, Data: '"><script>' })).toBeNull();
    expect(imageSource({ ...block, Type: 'text' })).toBeNull();
  });
});
