// The error presenter: the failures the page explains become a sentence in
// the user's language with the program's text as the detail; any other
// error stays its own text.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { NoStore, NotARange, clockTime, presentError, withoutPrefixes, withoutRuntime } from '../../src/ui/errors';
import { en } from '../../src/i18n/en';
import { zhCN } from '../../src/i18n/zh-CN';
import table from '../../src/ui/server_errors.json';
import { SERVER_TEXTS, patternOf, serverText, storedNote } from '../../src/ui/server_errors';

const GONE =
  'project.git_status: wendrel.handler.error: project: root "app" (/home/u/app) is gone; remount the folder or remove the root from the project';
const OPEN = 'wendrel.handler.error: aiaggregator.dispatch: stream open [provider=fake model=fake-chat-1 endpoint=http://127.0.0.1:1/v1]:';
const KEPT = 'wendrel.handler.error: aiaggregator.dispatch: aiaggregator: all matching units are cooling down or disabled:';
const NO_GIT = 'project.git_status: wendrel.handler.error: git is not installed';

describe('presentError', () => {
  const cases: { name: string; error: unknown; kind: string; en: string; zh: string }[] = [
    {
      name: 'a gone root',
      error: new Error(GONE),
      kind: 'rootGone',
      en: 'The folder of "app" (/home/u/app) is gone. Mount the folder again, or unmount the project.',
      zh: '“app”的文件夹（/home/u/app）已不存在。请重新挂载该文件夹，或卸载此项目。',
    },
    {
      name: 'git missing',
      error: new Error(NO_GIT),
      kind: 'gitMissing',
      en: 'git is not installed on this computer, so the git functions are off. Install git and start the program again.',
      zh: '此电脑未安装 git，git 功能不可用。请安装 git 后重新启动程序。',
    },
    {
      name: 'a change the store refused',
      error: new Error('workspace.update_agent: the change could not be saved: write ragents.json: Read-only file system'),
      kind: 'notSaved',
      en: 'This was not saved: the program’s data folder refuses writes.',
      zh: '未保存：程序的数据文件夹拒绝写入。',
    },
    {
      name: 'a turn the store refused',
      error: 'agent: the turn could not be saved: No space left on device',
      kind: 'notSaved',
      en: 'This was not saved: the program’s data folder refuses writes.',
      zh: '未保存：程序的数据文件夹拒绝写入。',
    },
    {
      name: 'an agent that refused to start over a file it cannot read',
      error: new Error(
        'workspace.load_agent: spawn agent "Frayed#0001" failed: agent: /home/u/.quillnest/agents/a1/turns/index.json cannot be read (invalid JSON); it is left as it is: repair or move it, then load the agent again',
      ),
      kind: 'unreadable',
      en: 'The stored file /home/u/.quillnest/agents/a1/turns/index.json cannot be read, so this was not opened. The file was left as it is: repair or move it, then open it again.',
      zh: '无法读取已保存的文件 /home/u/.quillnest/agents/a1/turns/index.json，因此未能打开。该文件保持原样：请修复或移走它，然后重新打开。',
    },
    {
      name: 'a mount of an app bundle whose app stopped',
      error: new Error('wendrel.handler.error: agent.component.mount: component card "app-bundle:web.notes:notes" is unavailable'),
      kind: 'componentUnavailable',
      en: 'The component app-bundle:web.notes:notes cannot be mounted now: an app’s bundle is there only while its app runs.',
      zh: '组件 app-bundle:web.notes:notes 现在无法挂载：应用的组件包只在应用运行时存在。',
    },
    {
      name: 'an unmount of a card the agent keeps',
      error: 'agent.component.unmount: protected card "builtin:bundle:core" cannot be unmounted',
      kind: 'componentProtected',
      en: 'The component builtin:bundle:core belongs to this agent and cannot be unmounted; switch it off instead.',
      zh: '组件 builtin:bundle:core 属于此智能体，不能卸载；可以将其关闭。',
    },
    {
      name: 'the workspace refusing to start',
      error: 'workspace: cannot start: /d/ragents.json cannot be read (Permission denied); it is left as it is: repair or move it, then start again',
      kind: 'unreadable',
      en: 'The stored file /d/ragents.json cannot be read, so this was not opened. The file was left as it is: repair or move it, then open it again.',
      zh: '无法读取已保存的文件 /d/ragents.json，因此未能打开。该文件保持原样：请修复或移走它，然后重新打开。',
    },
    {
      name: 'a key the provider refused',
      error: `${OPEN} http 401 [invalid_request_error/invalid_api_key]: Incorrect API key provided: aiaggregator: pool exhausted, no failover candidates`,
      kind: 'keyRefused',
      en: 'The provider “fake” refused its API key. Check the key in Models, then retry.',
      zh: '提供方“fake”拒绝了它的 API 密钥。请在“模型”中检查密钥，然后重试。',
    },
    {
      name: 'a unit kept out after its key was refused',
      error: `${KEPT} fake/fake-chat-1 disabled (authentication_failed)`,
      kind: 'keyRefused',
      en: 'The provider “fake” refused its API key. Check the key in Models, then retry.',
      zh: '提供方“fake”拒绝了它的 API 密钥。请在“模型”中检查密钥，然后重试。',
    },
    {
      name: 'a rate limit naming its wait',
      error: `${OPEN.replace(']:', '] (retry after 120s):')} http 429 [invalid_request_error/rate_limit_exceeded]: Rate limit reached`,
      kind: 'rateLimited',
      en: 'The provider “fake” is limiting requests; retry after 120 s.',
      zh: '提供方“fake”正在限制请求；请在 120 秒后重试。',
    },
    {
      name: 'a rate limit without a wait',
      error: `${OPEN} http 429 [rate_limit_exceeded]: slow down`,
      kind: 'rateLimited',
      en: 'The provider “fake” is limiting requests; retry in a moment.',
      zh: '提供方“fake”正在限制请求；请稍后重试。',
    },
    {
      name: 'a unit resting, its time unknown',
      error: `${KEPT} fake/fake-chat-1 cooling_down (rate_limit)`,
      kind: 'providerResting',
      en: 'The provider “fake” is resting after earlier failures.',
      zh: '提供方“fake”因之前的失败正在休息。',
    },
    { name: 'any other error', error: new Error('x: is not a directory'), kind: 'other', en: 'The operation failed.', zh: '操作失败。' },
    {
      name: 'a refused sign-in',
      error: new Error('wendrel.handler.error: user.auth.login: invalid username or password'),
      kind: 'signInRefused',
      en: 'The user name or the password is wrong.',
      zh: '用户名或密码错误。',
    },
    {
      name: 'a sign-in that must wait',
      error: new Error('too many failed sign-ins: try again in 4s'),
      kind: 'signInWait',
      en: 'Too many failed sign-ins: try again in 4 s.',
      zh: '登录失败次数过多，请 4 秒后再试。',
    },
    {
      name: 'the runtime\'s and a call\'s prefixes',
      error: new Error('wendrel.handler.error: workspace.update_agent: agent "a" not found'),
      kind: 'other',
      en: 'The operation failed.',
      zh: '操作失败。',
    },
    {
      name: 'a mount of a path that is no folder',
      error: new Error('wendrel.handler.error: workspace.mount: path "/x y" is not a directory'),
      kind: 'notDirectory',
      en: 'The folder /x y does not exist or is not a folder.',
      zh: '文件夹 /x y 不存在或不是文件夹。',
    },
    {
      name: 'a card id already taken',
      error: new Error('wendrel.handler.error: project.wiki.template_save: card "tpl-release" already exists'),
      kind: 'cardExists',
      en: 'A card named tpl-release already exists in this project: choose another name.',
      zh: '这个项目里已有名为 tpl-release 的卡片：请换一个名字。',
    },
    {
      name: 'an undo while a turn runs',
      error: new Error('wendrel.handler.error: agent: cannot undo while turn is active'),
      kind: 'undoWhileRunning',
      en: 'The last answer cannot be undone while a turn runs: wait until it ends, or cancel it.',
      zh: '回合进行中，无法撤销上一个回答：请等它结束，或先取消它。',
    },
    {
      name: 'a call the caller\'s role may not make',
      error: new Error('workspace.save_agent_kind_config: wendrel.handler.error: forbidden: requires admin role, got "developer"'),
      kind: 'forbidden',
      en: 'Your account may not do this; an administrator can.',
      zh: '你的账户无权执行此操作，管理员可以。',
    },
    {
      name: 'a file that holds no exported conversation',
      error: new NotARange('not a conversation range'),
      kind: 'notARange',
      en: 'This file is not an exported conversation.',
      zh: '此文件不是导出的对话。',
    },
    { name: 'a thrown text', error: 'plain', kind: 'other', en: 'The operation failed.', zh: '操作失败。' },
    {
      name: 'a read of a file that is not text',
      error: new Error('wendrel.handler.error: project.read: binary file, cannot display as text'),
      kind: 'binaryFile',
      en: 'This file is not text, so it cannot be shown here.',
      zh: '这个文件不是文本，无法在这里显示。',
    },
    {
      name: 'a read of a file that is gone',
      error: new Error('wendrel.handler.error: [warning] file not found: src/a.ts'),
      kind: 'fileNotFound',
      en: 'The file src/a.ts does not exist (any more).',
      zh: '文件 src/a.ts 不存在（或已被删除）。',
    },
    {
      name: 'a content search whose pattern does not compile',
      error: new Error('wendrel.handler.error: project.grep: invalid pattern: missing ): (a'),
      kind: 'badPattern',
      en: 'The search text is not a valid regular expression: missing ): (a',
      zh: '搜索文本不是有效的正则表达式：missing ): (a',
    },
    {
      name: 'a speech service that answered with an error',
      error: new Error('voice.recognize: wendrel.handler.error: voice: openai recognize: openai recognize: http 503: {"error":"busy"}'),
      kind: 'speechRefused',
      en: 'The speech service (openai) answered with an error (HTTP 503). Check the account in Settings → Voice, or try again later.',
      zh: '语音服务（openai）返回了错误（HTTP 503）。请在“设置 → 语音”中检查账号，或稍后再试。',
    },
    {
      name: 'a speech service that could not be reached',
      error: new Error('voice.synthesize: wendrel.handler.error: voice: minimax synthesize: minimax: connect: Connection refused'),
      kind: 'speechFailed',
      en: 'The speech service (minimax) could not be reached or gave an answer that could not be read. Check the account in Settings → Voice.',
      zh: '无法连接语音服务（minimax），或无法读取它的回答。请在“设置 → 语音”中检查账号。',
    },
    {
      name: 'a voice MiniMax would not make',
      error: new Error('voice.design: wendrel.handler.error: voice: minimax design: api error 2013: invalid prompt'),
      kind: 'voiceRefused',
      en: 'MiniMax did not make the voice: invalid prompt',
      zh: 'MiniMax 未能生成音色：invalid prompt',
    },
    {
      name: 'a diagnostic that went through a stream and the runtime',
      error: 'summary stream: wendrel.handler.error: aiaggregator.dispatch: no units configured for this pool',
      kind: 'other',
      en: 'The operation failed.',
      zh: '操作失败。',
    },
    {
      name: 'a program that is not there',
      error: new Error(
        'mcpmanager.connect: invoke mcpinstance.connect on server "srv-0": wendrel.handler.error: mcp: start: exec: "nope": executable file not found',
      ),
      kind: 'programMissing',
      en: 'The program nope was not found. Check the path, or install the program.',
      zh: '找不到程序 nope。请检查路径，或先安装该程序。',
    },
    {
      name: 'an MCP server whose program is not there',
      error: new Error('initialize stdio server "docs-server": exec: "/opt/docs/bin/serve": No such file or directory'),
      kind: 'programMissing',
      en: 'The MCP server “docs-server” could not start: the program /opt/docs/bin/serve was not found. Check its command, or install the program.',
      zh: 'MCP 服务器“docs-server”无法启动：找不到程序 /opt/docs/bin/serve。请检查它的命令，或先安装该程序。',
    },
    {
      name: 'an MCP server that would not connect',
      error: new Error('mcpmanager.connect: invoke mcpinstance.connect on server "srv-0": wendrel.handler.error: initialize: EOF'),
      kind: 'mcpConnect',
      en: 'The MCP server “srv-0” could not be connected: EOF',
      zh: '无法连接 MCP 服务器“srv-0”：EOF',
    },
    {
      name: 'an SSH host without a known-hosts file',
      error: new Error('sshmanager.open: strict host key: knownhosts /home/u/.ssh/known_hosts: open: No such file or directory'),
      kind: 'hostKeyUnknown',
      en: 'This host’s key is not known yet: check it and trust it, then connect again.',
      zh: '尚不认识此主机的密钥：请核对并信任它，然后重新连接。',
    },
    {
      name: 'an SSH host whose key is unknown, with its fingerprint',
      error: new Error('sshmanager.open: ssh dial: knownhosts: key is unknown (SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8)'),
      kind: 'hostKeyUnknown',
      en: 'This host’s key is not known yet: check its fingerprint SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8 and trust it, then connect again.',
      zh: '尚不认识此主机的密钥：请核对其指纹 SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8 并信任它，然后重新连接。',
    },
    {
      name: 'a call given no address',
      error: new Error('browsermanager.create: url is required'),
      kind: 'urlRequired',
      en: 'Enter an address (URL) first.',
      zh: '请先填写地址（URL）。',
    },
    {
      name: 'a PostgreSQL password refused',
      error: new Error(
        'dbmanager.query: wendrel.handler.error: dbclient: connection to server at "127.0.0.1", port 5432 failed: FATAL:  password authentication failed for user "app"',
      ),
      kind: 'pgAuth',
      en: 'The database refused the password of the user “app”. Check the user name and password.',
      zh: '数据库拒绝了用户“app”的密码。请检查用户名和密码。',
    },
    {
      name: 'a PostgreSQL server that is not there',
      error: new Error('dbmanager.test: connection to server at "127.0.0.1", port 1 failed: Connection refused\n\tIs the server running'),
      kind: 'pgUnreachable',
      en: 'The database server cannot be reached. Check its host and port, and that it runs.',
      zh: '无法连接数据库服务器。请检查主机和端口，并确认它正在运行。',
    },
    {
      name: 'a PostgreSQL table that is not there',
      error: new Error('dbmanager.query: ERROR:  relation "users" does not exist\nLINE 1: select * from users'),
      kind: 'pgNoRelation',
      en: 'The table “users” does not exist.',
      zh: '表“users”不存在。',
    },
    {
      name: 'a PostgreSQL statement it cannot read',
      error: new Error('dbmanager.query: ERROR:  syntax error at or near "selec"'),
      kind: 'pgSyntax',
      en: 'The database cannot read this statement near “selec”.',
      zh: '数据库无法读懂此语句，位置在“selec”附近。',
    },
    {
      name: 'a provider failing with a status the page has no words for',
      error: new Error(`${OPEN} http 500 [x]: upstream broke`),
      kind: 'providerFailed',
      en: 'The provider “fake” did not answer. Retry, or check it in Models.',
      zh: '提供方“fake”没有应答。请重试，或在“模型”中检查它。',
    },
    {
      name: 'the page finding no store set up',
      error: new NoStore('no store'),
      kind: 'noStore',
      en: 'No extension store is set up. Enter the store’s address below to browse it.',
      zh: '尚未设置扩展商店。请在下方填写商店地址后再浏览。',
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const en = presentError(c.error, translator('en'));
      const zh = presentError(c.error, translator('zh-CN'));
      expect([en.kind, en.sentence, zh.sentence]).toEqual([c.kind, c.en, c.zh]);
      expect(en.detail).toBe(c.error instanceof Error ? c.error.message : c.error);
    });
  }

  // The table's samples are the program's own texts (a test of the program
  // holds them against its code): each one, also wrapped as a call's error,
  // is its kind, worded by its key in both languages.
  it.each(table.texts.filter((e) => e.key !== null).map((e) => [e.id, e] as const))('recognises the server text %s', (_, e) => {
    expect(Object.keys(en)).toContain(e.key);
    expect(Object.keys(zhCN)).toContain(e.key);
    for (const wrapped of [e.sample, `some.call: wendrel.handler.error: ${e.sample}`]) {
      const shown = presentError(new Error(wrapped), translator('zh-CN'));
      expect([shown.kind, shown.detail]).toEqual([e.kind, wrapped]);
      expect(shown.sentence).not.toBe(zhCN['err.failed']);
    }
  });

  it('reads the values a server text names', () => {
    const attempt = table.texts.find((e) => e.id === 'mcpReconnectAttempt')!;
    expect(serverText('mcpReconnectAttempt', attempt.sample)?.values).toEqual({
      attempt: '3',
      max: '10',
      cause: 'initialize stdio server "everything": EOF',
    });
    expect(patternOf('card {} already exists', ['"id']).exec('x: card "a \\"b" already exists')?.[1]).toBe('a \\"b');
    // A text that starts with a word is not the end of another word.
    expect(patternOf('agent: {} cannot be read', ['path']).exec('load_agent: x cannot be read')).toBeNull();
    expect(SERVER_TEXTS.map((t) => t.id)).toEqual(table.texts.map((e) => e.id));
  });

  // A note the program stored in one language is known by its text.
  it('knows the notes the program stores in a session', () => {
    for (const n of table.notes) {
      expect(storedNote(n.text)).toEqual({ id: n.id, key: n.key });
      expect([Object.keys(en), Object.keys(zhCN)].every((keys) => keys.includes(n.key))).toBe(true);
    }
    expect(storedNote('Done.')).toBeNull();
  });

  it('says until when a resting unit rests, where the page knows it', () => {
    const until = new Date(2026, 0, 2, 9, 5);
    const shown = presentError(`${KEPT} fake/fake-chat-1 cooling_down (rate_limit)`, translator('en'), (p, m) =>
      p === 'fake' && m === 'fake-chat-1' ? until : null,
    );
    expect([clockTime(until), shown.sentence]).toEqual(['09:05', 'The provider “fake” is resting after earlier failures until 09:05.']);
  });

  // Whatever a view is answered, the runtime's own marks never reach the
  // sentence.
  it.each([
    ['invoke svc.call on server "s1": wendrel.handler.error: svc: boom', 'boom'],
    ['wendrel.call.timeout: deadline exceeded', 'deadline exceeded'],
    ['a: b: wendrel.handler.error: c.d: wendrel.handler.error: e: the cause', 'the cause'],
    ['Disk full: try again', 'Disk full: try again'],
  ])('strips the runtime from %s', (text, left) => {
    expect(withoutPrefixes(text)).toBe(left);
  });

  it.each([
    ['summary stream: wendrel.handler.error: aiaggregator.dispatch: no units', 'no units'],
    ['fatal: the earlier run ended', 'fatal: the earlier run ended'],
  ])('keeps a report its own words once the runtime is cut from %s', (text, left) => {
    expect(withoutRuntime(text)).toBe(left);
  });
});
