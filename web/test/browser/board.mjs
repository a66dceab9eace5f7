#!/usr/bin/env node
// The board, the page's home, in a real browser against the real program.
//
// Usage: board.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider, sets up a project with three agents through the program's own
// calls, and has the fake provider make one agent ask a question, one ask
// permission (while saying it runs npm test) and one fail. The board must
// list them in that order under "Needs you", show the permission as the
// conversation does (the write's change side by side and the three
// answers), answer the question and the permission from there, tell the
// write in a sentence under "Recent activity" with a link to the agent,
// bring the terminal forward, pin, freeze and
// capture cards; show a notice whose action waits for the user's
// confirmation; let the interface manager show a guide, focus an element
// and be refused a click on what only the user operates; offer the
// tutorials; in both languages and at a phone's width. Then a coder hands
// work to a general child: the child is offered none of the web tools the
// coder lacks, its permission request waits on the board under its own
// name and for whom it works, and is answered once from the coder's
// conversation; the child's end is told under its name and its parent's.
// Undoing the answer that wrote a file says that the files stay, lists the
// file with a link to its diff in the git pane, and leaves it as written;
// in both languages, light and dark, at a phone's width. Any console error, page error or dialog fails the run. A screenshot of each step goes
// to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentName, check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-board-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const STEP_LIMIT = 30000;
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };


class BoardRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'board');
  }

  async signIn() {
    console.log('sign-in lands on the board');
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    check(new URL(p.url()).pathname === '/', `the home is the board (${p.url()})`);
    await p.waitForSelector('.guide[data-guide-target="board.needs"][data-guide-found="true"]');
    check(true, 'the basics tutorial plays at the first sign-in');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
    await p.click('a[href="/projects"]');
    await p.waitForSelector('[data-view="workspace"]');
    check(true, 'the projects moved to /projects');
    await p.click('a[href="/"]');
    await p.waitForSelector('[data-view="board"]');
  }

  // A provider, a project and three agents, each with a title so that the
  // provider is asked for none.
  setUp() {
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-board',
      Models: [{ Name: MODEL }],
    });
    // The coder kind asks before every write, as for a careful user.
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    kind.AutoAllowTools = (kind.AutoAllowTools ?? []).filter((x) => x !== 'project.write' && x !== 'project.edit');
    this.call('workspace.save_agent_kind_config', kind);
    const repo = path.join(this.program.folder, 'board-project');
    gitFolder(repo, { 'a.txt': 'hello\n' });
    const project = this.call('workspace.mount', { Path: repo, Name: 'board' });
    this.project = project.ActorId;
    this.agents = {};
    for (const name of ['Asker', 'Permitter', 'Failer']) {
      const a = this.call('workspace.create_agent', { ProjectId: project.ActorId, DisplayName: name, AgentKind: 'coder' });
      this.call('workspace.update_agent', { AgentId: a.Id, Title: name });
      this.call('workspace.load_agent', { AgentId: a.Id });
      this.agents[name] = a.ActorId;
    }
  }

  // A coder's delegated child asks to remove a file: the board shows whose
  // work it is, the coder's conversation shows the request and answers it,
  // the child's call goes on, and a second answer is refused.
  async children() {
    console.log('a delegated child asks');
    const p = this.page;
    const { Permitter } = this.agents;
    await this.fake.reset();
    await this.fake.script({
      match: 'hand it over',
      chat: { text: 'A helper does it', tool_calls: [{ id: 'call_f', name: 'fork_general', arguments: { Description: 'tidy up', Prompt: 'remove old.txt' } }] },
    });
    await this.fake.script({
      match: '[Task: tidy up]',
      chat: { text: 'Removing it', tool_calls: [{ id: 'call_rm', name: 'project-rm', arguments: { Path: 'old.txt' } }] },
    });
    await this.fake.script({ match: 'call_rm', chat: { text: 'old.txt is gone' } });
    await this.fake.script({ match: 'Findings:', chat: { text: 'Removed old.txt' } });
    await this.fake.script({ match: 'call_f', chat: { text: 'The helper tidied up' } });
    this.call('chat_submit', { Text: 'hand it over' }, Permitter);

    const card = `.board-needs [data-need="permission"]:has(.need-parent[data-parent="${Permitter}"])`;
    await p.waitForSelector(card, { timeout: STEP_LIMIT });
    const child = await p.getAttribute(card, 'data-agent');
    const items = this.call('workspace.agent_list_state', {}).Items ?? [];
    const listed = items.find((i) => i.ActorId === child);
    check(listed?.ParentAgentId === Permitter, `the asking agent is the coder's child (${listed?.ParentAgentId})`);
    const own = this.call('agent_status', {}, child).DisplayName;
    check(!!own && listed?.DisplayName === own, `the child is listed under its own name (${listed?.DisplayName}, ${own})`);
    for (const l of ['zh-CN', 'en']) {
      await this.locale(l);
      const name = await p.textContent(`${card} .need-agent`);
      const whose = await p.textContent(`${card} .need-parent`);
      check(name === agentName(l, own), `${l}: the request bears the child's name in the page's language (${name})`);
      check(whose === text(l, 'board.delegatedBy', { name: 'Permitter' }), `${l}: and says for whom it works (${whose})`);
      await this.shot(`child-asks-${l}`);
    }

    const bodies = (await this.fake.requests()).filter((r) => r.path.endsWith('/chat/completions')).map((r) => r.body);
    const offered = (body) => {
      try {
        return (JSON.parse(body).tools ?? []).map((t) => t.function?.name ?? '');
      } catch {
        return [];
      }
    };
    const coder = offered(bodies.find((b) => b.includes('hand it over')) ?? '');
    const helper = offered(bodies.find((b) => b.includes('[Task: tidy up]')) ?? '');
    check(helper.includes('project-rm'), `the child has the coder's tools (${helper.length})`);
    check(
      !helper.some((n) => n.startsWith('websearch') || !coder.includes(n)),
      `the child is offered nothing the coder is not (${helper.filter((n) => !coder.includes(n))})`,
    );

    await p.click(`.board-agent-list [data-agent="${Permitter}"] a`);
    const asked = '[data-interaction="permission"][data-resolved="false"]:has([data-callable="project.rm"])';
    await p.waitForSelector(asked);
    check(true, "the child's request shows in the coder's conversation");
    await this.shot('child-asks-in-parent');
    await p.click(`${asked} [data-action="allow"]`);
    await p.waitForSelector('[data-interaction="permission"][data-resolved="true"]:has([data-callable="project.rm"])');
    // The project has the last word on the removal itself; what matters
    // here is that the child's call went to it, not to a refusal.
    const ran = async () =>
      (await this.fake.requests()).some(
        (r) => r.body.includes('"tool_call_id":"call_rm"') && !r.body.includes('permission denied'),
      );
    for (let i = 0; i < 50 && !(await ran()); i++) await sleep(200);
    check(await ran(), "the child's call ran once allowed in the coder's conversation");
    const request = this.call('turns_list', { Limit: 1 }, Permitter).Steps?.find((s) => s.RequestId?.includes('call_rm'));
    let refused = '';
    try {
      this.call('turn_answer', { AnswersJson: '{"allowed":true}', RequestId: request?.RequestId ?? '' }, Permitter);
    } catch (e) {
      refused = String(e.message);
    }
    check(/not waiting for answer|no active turn to answer|answered already/.test(refused), 'a second answer is refused');
    await p.click('a[href="/"]');
    await p.waitForSelector(card, { state: 'detached' });
    check(true, 'the answered request leaves the board');
    await this.recentSays('the child is named with its parent', `.board-recent li[data-action="finished"][data-agent="${child}"]`, (l) =>
      text(l, 'board.act.finished', { who: text(l, 'board.act.child', { name: agentName(l, own), parent: 'Permitter' }) }),
    );
  }

  async waitNeed(actor, need) {
    await this.page.waitForSelector(`.board-needs [data-agent="${actor}"][data-need="${need}"]`, { timeout: STEP_LIMIT });
  }

  async needs() {
    console.log('what needs the user comes first');
    const p = this.page;
    const { Asker, Permitter, Failer } = this.agents;
    const question = { question: 'Which colour?', header: 'Colour', options: [{ label: 'red' }, { label: 'blue' }] };
    await this.fake.reset();
    await this.fake.script({
      match: 'ask me a colour',
      chat: { text: 'One question', tool_calls: [{ id: 'call_q', name: 'ask_user', arguments: { questions: [question] } }] },
    });
    this.call('chat_submit', { Text: 'ask me a colour' }, Asker);
    await this.waitNeed(Asker, 'question');
    await this.fake.script({
      match: 'write c.txt',
      chat: {
        text: 'I will write c.txt, then run npm test',
        tool_calls: [{ id: 'call_w', name: 'write', arguments: { path: 'c.txt', content: 'c\n' } }],
      },
    });
    this.call('chat_submit', { Text: 'write c.txt' }, Permitter);
    await this.waitNeed(Permitter, 'permission');
    await this.fake.script({
      match: 'fail now',
      status: 401,
      body: JSON.stringify({ error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' } }),
    });
    this.call('chat_submit', { Text: 'fail now' }, Failer);
    await this.waitNeed(Failer, 'failure');
    this.call('aimanager.provider_reset_health', { ProviderName: PROVIDER });
    const order = await p.$$eval('.board-needs [data-agent]', (es) => es.map((e) => e.getAttribute('data-agent')));
    check(JSON.stringify(order) === JSON.stringify([Asker, Permitter, Failer]), `the strip lists the question, the permission, the failure (${order})`);
    const listed = await p.$$eval('.board-agent-list [data-agent]', (es) => es.map((e) => e.getAttribute('data-agent')));
    check(JSON.stringify(listed.slice(0, 3)) === JSON.stringify([Asker, Permitter, Failer]), `the agent list starts with them in that order (${listed})`);
    await p.waitForSelector(`.board-needs [data-agent="${Failer}"] [data-error="keyRefused"]`);
    check(true, 'the failure is said in a sentence');
    const sockets = this.sockets;
    for (const [l, size] of [['en', DESKTOP], ['zh-CN', PHONE], ['en', PHONE]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const title = await p.textContent('.board-needs h2');
      check(title === text(l, 'board.needsYou'), `${l}: the strip is titled in the language (${title})`);
      await this.fits(`${l}: the board fits ${size.width} px`);
      await this.shot(`needs-${l}-${size.width}`);
    }
    check(this.sockets === sockets, `a change of language keeps the page's one connection (${this.sockets - sockets} opened)`);
    await p.setViewportSize(DESKTOP);
    await this.approval();
  }

  // The permission on the board is the conversation's request: the write's
  // change side by side, its file, and the three answers.
  async approval() {
    const p = this.page;
    const card = `.board-needs [data-agent="${this.agents.Permitter}"]`;
    await p.waitForSelector(`${card} [data-approval="open"] [data-callable="project.write"]`);
    await p.waitForSelector(`${card} [data-proposed="true"][data-file="c.txt"] .diff-body .cm-editor`);
    check(true, 'the board shows the write as a change of c.txt side by side');
    check((await p.$(`${card} pre.args`)) === null || !(await p.isVisible(`${card} pre.args`)), 'and not as raw arguments');
    await this.inEachLook(async (l, size, look) => {
      const answers = await p.$$eval(`${card} .decide button`, (es) => es.map((e) => e.textContent));
      const want = ['conv.allowOnce', 'conv.allowProject', 'conv.deny'].map((k) => text(l, k));
      check(JSON.stringify(answers) === JSON.stringify(want), `${l} ${look}: the three answers (${answers})`);
      await this.fits(`${l} ${look}: the request fits ${size.width} px`);
      await this.shot(`approval-${l}-${look}-${size.width}`);
    });
  }

  // A workflow gate waiting in a project shows among what needs the user,
  // in each language and look, and is approved from there.
  async gates() {
    console.log('a waiting gate on the board');
    const p = this.page;
    this.callMany([
      ['project.wiki_create_map', { Id: 'release-gate', Destination: 'Released' }, this.project],
      ['project.wiki_create_task_card', { MapId: 'release-gate', Title: 'go-live', Question: 'Go live?', Exec: { kind: 'gate' } }, this.project],
    ]);
    this.call('project.wiki_claim_task_card', { Id: 'go-live', Status: 'doing', ExpectedStatuses: ['todo'] }, this.project);
    const gate = '.board-needs [data-gate="go-live"]';
    await p.waitForSelector(gate);
    check(true, 'the waiting gate shows among what needs the user');
    await this.inEachLook(async (l, size, look) => {
      // Said by its question and where its map leads; the ids are a detail.
      const said = await p.textContent(`${gate} .gate-said`);
      const want = text(l, 'board.gate.waiting', {
        gate: text(l, 'board.gate.named', { title: 'Go live?' }),
        map: text(l, 'board.gate.mapToward', { destination: 'Released' }),
        project: 'board',
      });
      const approve = await p.textContent(`${gate} [data-action="gate-approve"]`);
      check(said === want && approve === text(l, 'board.gate.approve'), `${l} ${look}: the gate asks in the language (${said} / ${approve})`);
      const ids = await p.textContent(`${gate} .gate-ids`);
      check(ids === 'go-live release-gate', `${l} ${look}: the gate's and its map's ids are a detail line (${ids})`);
      await this.fits(`${l} ${look}: the gate fits ${size.width} px`);
      await this.shot(`gate-${l}-${look}-${size.width}`);
    });
    await p.click(`${gate} [data-action="gate-approve"]`);
    await p.waitForSelector(gate, { state: 'detached' });
    const raw = this.call('project.wiki_get_card', { Id: 'go-live' }, this.project).Raw;
    check(raw.includes('status: done') && raw.includes('approved_at'), 'the approved gate is done and its approval recorded');
  }

  // Each language, light and dark, at a desktop's and a phone's width.

  // The board's activity: sentences in the language, agents by name, each
  // a link to its conversation; never the program's event names or JSON.
  async recentSays(what, selector, want) {
    const p = this.page;
    for (let i = 0; i < 20 && !(await p.$(selector)); i++) {
      // The list is read again as the workbench moves; coming back reads it too.
      await p.click('a[href="/projects"]');
      await p.waitForSelector('[data-view="workspace"]');
      await p.click('a[href="/"]');
      await p.waitForSelector('[data-view="board"][data-loaded="true"]');
      await sleep(300);
    }
    await this.inEachLook(async (l, size, look) => {
      const said = await p.textContent(`${selector} .activity-text`).catch(() => null);
      check(said === want(l), `${l} ${look}: ${what} (${said})`);
      const all = await p.$$eval('.board-recent li', (es) => es.map((e) => e.textContent ?? ''));
      check(all.length > 0 && all.every((x) => !/[{}]|\b(step|turn|block)\.|[0-9a-f]{16}/.test(x)), `${l} ${look}: every event is a sentence (${all.join(' | ')})`);
      await this.fits(`${l} ${look}: the activity fits ${size.width} px`);
      await this.shot(`activity-${l}-${look}-${size.width}`);
    });
  }

  async answers() {
    console.log('answered from the board');
    const p = this.page;
    const { Asker, Permitter } = this.agents;
    await this.fake.script({ match: 'blue', chat: { text: 'Blue it is' } });
    await p.click(`.board-needs [data-agent="${Asker}"] button >> text=blue`);
    await p.click(`.board-needs [data-agent="${Asker}"] [data-action="answer"]`);
    await p.waitForSelector(`.board-needs [data-agent="${Asker}"]`, { state: 'detached' });
    check(true, 'the question answered from the board leaves the strip');
    await this.fake.script({ match: 'c.txt', chat: { text: 'Written' } });
    await p.click(`.board-needs [data-agent="${Permitter}"] [data-action="allow"]`);
    await p.waitForSelector(`.board-needs [data-agent="${Permitter}"]`, { state: 'detached' });
    for (let i = 0; i < 50 && !fs.existsSync(path.join(this.program.folder, 'board-project', 'c.txt')); i++) await sleep(200);
    check(fs.existsSync(path.join(this.program.folder, 'board-project', 'c.txt')), 'the write allowed from the board ran');
    // The asker's turn goes on with the answer in its own time: on a busy
    // machine its next request may come after the permitted write.
    const answered = async () =>
      (await this.fake.requests()).some((r) => r.path.endsWith('/chat/completions') && r.body.includes('blue'));
    for (let i = 0; i < 50 && !(await answered()); i++) await sleep(200);
    check(await answered(), 'the model got the answer given on the board');
    await this.shot('answered');
    const wrote = `.board-recent li[data-action="tool_done"][data-agent="${Permitter}"]`;
    await this.recentSays('the write is said in a sentence', wrote, (l) => text(l, 'board.act.wrote', { who: 'Permitter', target: 'c.txt' }));
    const href = await p.getAttribute(`${wrote} a.activity-agent`, 'href');
    check(href === `/agents/${encodeURIComponent(Permitter)}`, `the agent in it links to its conversation (${href})`);
  }

  // Undoing the answer that wrote c.txt says that it rewinds the
  // conversation only, lists the file with a link to its diff, and leaves
  // the file as it was written.
  async undo() {
    console.log('an honest undo');
    const p = this.page;
    const { Permitter } = this.agents;
    await p.click(`.board-agent-list [data-agent="${Permitter}"] a`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    await p.waitForSelector('.undo-hint [data-diff-link="c.txt"]');
    await this.inEachLook(async (l, size, look) => {
      const hint = await p.textContent('.undo-hint');
      check(hint.includes(text(l, 'conv.undoHint')) && hint.includes(text(l, 'conv.undoFiles')), `${l} ${look}: the undo says what it does (${hint})`);
      await this.fits(`${l} ${look}: the undo fits ${size.width} px`);
      await this.shot(`undo-${l}-${look}-${size.width}`);
    });
    await p.click('[data-action="undo"]');
    await p.waitForSelector('.undone-files [data-diff-link="c.txt"]');
    const file = path.join(this.program.folder, 'board-project', 'c.txt');
    check(fs.existsSync(file) && fs.readFileSync(file, 'utf8') === 'c\n', 'the rewound answer\'s file stays as written');
    await this.inEachLook(async (l, size, look) => {
      check((await p.textContent('.undone-files p')) === text(l, 'conv.undone'), `${l} ${look}: the rewind says the files stayed`);
      await this.shot(`undone-${l}-${look}-${size.width}`);
    });
    await p.click('.undone-files [data-diff-link="c.txt"]');
    await p.waitForSelector('.git-diff[data-shown="c.txt"]');
    check(new URL(p.url()).pathname.endsWith('/git'), `the link opens the file's diff in the git pane (${p.url()})`);
    await this.shot('undo-diff');
    await p.click('a[href="/"]');
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
  }

  async snapshot() {
    console.log('the workbench');
    const p = this.page;
    await p.waitForSelector('.board-dock [data-card][data-kind="terminal"]');
    check(true, 'the step that runs npm brings the terminal to the dock');
    const side = await p.$('.board-side [data-card]');
    check(!!side, 'a card sits in the side column');
    const id = await side.getAttribute('data-card');
    await p.click(`[data-card="${id}"] [data-action="pin"]`);
    await p.waitForSelector(`.board-main [data-card="${id}"][data-pinned="true"]`);
    check(true, 'a pinned card takes the main slot');
    await p.click('[data-action="freeze"]');
    await p.waitForSelector('[data-view="board"][data-frozen="true"]');
    const frozen = this.call('workbench.snapshot', {});
    check(frozen.Frozen === true, 'the freeze is the workbench\'s');
    await this.shot('frozen');
    await p.click('[data-action="freeze"]');
    await p.waitForSelector('[data-view="board"][data-frozen="false"]');
    await p.click(`.board-main [data-card="${id}"] [data-action="capture"]`);
    await p.waitForSelector(`.board-captured [data-card="${id}"]`);
    check(true, 'a card captured takes the whole field');
    await this.shot('captured');
    await p.click('[data-action="release"]');
    await p.waitForSelector('.board-field');
    await p.waitForSelector('.board-recent li');
    check(true, 'the recent activity is listed');
  }

  // A notice whose action freezes the workbench: shown in the overlay,
  // its action a form with the call and its arguments that sends nothing
  // until confirmed.
  async toasts() {
    console.log('notices');
    const p = this.page;
    const shown = this.call('toast.show', {
      Title: 'Hold the board?',
      Body: 'Agents keep working meanwhile.',
      Kind: 'warning',
      Source: 'someone else',
      ActionLabel: 'Freeze it',
      ActionCallable: 'workbench.set_frozen',
      ActionArgs: { Frozen: true },
    });
    const card = `.toasts [data-toast="${shown.Id ?? shown.ID}"]`;
    await p.waitForSelector(`${card} >> text=Hold the board?`);
    const source = await p.textContent(`${card} .toast-source`);
    check(!source.includes('someone else'), `the notice says who posted it, not what the poster claimed (${source})`);
    await p.click(`${card} [data-action="toast-action"]`);
    const form = '.toasts [data-form="toast-action"]';
    await p.waitForSelector(`${form} [data-call="workbench.set_frozen"]`);
    const args = await p.$$eval(`${form} [data-arg]`, (es) => es.map((e) => e.textContent));
    check(JSON.stringify(args) === JSON.stringify(['Frozentrue']), `the form names the call and every argument (${args})`);
    await sleep(1000);
    check(this.call('workbench.snapshot', {}).Frozen !== true, 'the action is not sent before the user confirms');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      check((await p.textContent(`${form} [data-action="confirm"]`)) === text(l, 'toast.confirm'), `${l}: the form is in the language`);
      await this.fits(`${l}: the notice and its form fit ${size.width} px`);
      await this.shot(`toast-form-${l}-${size.width}`);
    }
    await p.click(`${form} [data-action="confirm"]`);
    await p.waitForSelector('[data-view="board"][data-frozen="true"]');
    check(true, 'the confirmed action is sent');
    await p.click(`${card} [data-action="dismiss"]`);
    await p.waitForSelector(card, { state: 'detached' });
    check((this.call('toast.state', {}).Cards ?? []).length === 0, 'a dismissed notice leaves the queue');
    this.call('workbench.set_frozen', { Frozen: false });
  }

  // The interface manager drives the page: a guide on an anchor, a remote
  // focus read back, and remote clicks on what only the user operates
  // refused, by the manager and by the page. The Help menu offers the
  // tutorials.
  async guides() {
    console.log('guides and remote interaction');
    const p = this.page;
    const control = (req) => this.call('interfacemanager.control', req);
    const acks = async (guideId, n = 1) => {
      for (let i = 0; i < 50; i++) {
        const items = this.call('interfacemanager.query_interactions', { Kind: 'remote_ack', GuideId: guideId }).Items ?? [];
        if (items.length >= n) return items;
        await sleep(200);
      }
      return [];
    };
    const shown = control({ Action: 'show_guide', Steps: [{ TargetGuideId: 'sidebar.agent-list', Title: 'Every agent is here', Body: 'Look.' }] });
    check(shown.Accepted === true, `the guide is accepted (${JSON.stringify(shown)})`);
    await p.waitForSelector('.guide >> text=Every agent is here');
    check(await p.isVisible('[data-guide-id="sidebar.agent-list"].guide-target'), 'the guide marks its anchor');
    await this.shot('guide');
    control({ Action: 'hide_guide' });
    await p.waitForSelector('.guide', { state: 'detached' });

    control({ Action: 'interact', GuideId: 'composer.input', Interaction: 'focus' });
    const focus = await acks('composer.input');
    check(focus[0]?.Detail === 'ok:focus', `a remote focus is read back (${JSON.stringify(focus[0])})`);
    check(await p.evaluate(() => document.activeElement?.getAttribute('data-guide-id') === 'composer.input'), 'the composer has the focus');

    const send = control({ Action: 'interact', GuideId: 'composer.send', Interaction: 'click' });
    check(send.Accepted === false && /reserved to the user/.test(send.Error ?? ''), `a remote click on send is refused (${JSON.stringify(send)})`);
    control({ Action: 'interact', GuideId: 'settings.save', Interaction: 'click' });
    const save = await acks('settings.save');
    check(save[0]?.Detail === 'error:user-only:settings.save', `the page refuses a remote click on what only the user saves (${JSON.stringify(save[0])})`);

    await p.click('[data-action="help"]');
    const offered = await p.$$eval('.help-menu [data-tutorial]', (es) => es.map((e) => e.getAttribute('data-tutorial')));
    check(['basics', 'workflow', 'tools', 'settings'].every((x) => offered.includes(x)), `the Help menu offers the tutorials (${offered})`);
    await p.click('.help-menu [data-tutorial="settings"]');
    await p.waitForSelector('.guide[data-guide-target="topbar.settings"][data-guide-found="true"]');
    check(true, 'a tutorial from the Help menu plays');
    await p.setViewportSize(PHONE);
    await this.fits('the guide fits a phone\'s width');
    await this.shot('guide-phone');
    await p.setViewportSize(DESKTOP);
    await p.click('.guide [data-action="guide-close"]');
  }
}

process.exitCode = await walkThePage({
  name: 'board',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new BoardRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.needs();
    await run.answers();
    await run.snapshot();
    await run.undo();
    await run.toasts();
    await run.guides();
    await run.gates();
    await run.children();
  },
});
