#!/usr/bin/env node
// A delegated child's questions reach the user, in a real browser against
// the real program.
//
// Usage: child-asks.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider and one coder agent, Gamma, that hands work to a general child
// three times. The child proposes a plan, then asks a question, then asks
// to remove a file. Each request must wait under "Needs you" on the board
// under the child's name and for whom it works, with Gamma's row saying it
// waits for the user; Gamma's conversation must show it naming the child
// and Gamma, its header saying Gamma waits; it is answered once, from
// Gamma's conversation (the plan, the permission) or from the board (the
// question), the child's call goes on with the answer, and a second answer
// is refused. A child's generated name is said in the page's language. In both languages, light
// and dark, at a phone's width. Any console error, page error or dialog
// fails the run. A screenshot of each step goes to QN_WEB_ARTIFACTS (or the
// temporary folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentName, check, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-child-asks-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const STEP_LIMIT = 30000;

class ChildAsksRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'child-asks');
  }

  async signIn() {
    await this.signInToBoard(ADMIN_PASSWORD);
  }

  setUp() {
    this.gamma = this.mountWithAgent({ name: 'child-asks', files: { 'old.txt': 'old\n' }, provider: PROVIDER, model: MODEL });
  }

  // Gamma hands `task` to a child whose first answer is `ask`; the child's
  // next answer follows the tool result of `callId`.
  async handOver(word, task, ask, callId) {
    await this.fake.reset();
    const fork = `call_fork_${callId}`;
    await this.fake.script({
      match: word,
      chat: { text: 'A helper does it', tool_calls: [{ id: fork, name: 'fork_general', arguments: { Description: task, Prompt: task } }] },
    });
    await this.fake.script({ match: `[Task: ${task}]`, chat: { text: 'One moment', tool_calls: [ask] } });
    await this.fake.script({ match: callId, chat: { text: 'Done with it' } });
    await this.fake.script({ match: 'Findings:', chat: { text: 'The helper is done' } });
    await this.fake.script({ match: fork, chat: { text: 'The helper finished' } });
    this.call('chat_submit', { Text: word }, this.gamma);
  }

  // The child that waits on the user, found under "Needs you" as working
  // for Gamma with `need`: its actor id and its own name.
  async waitingChild(need) {
    const p = this.page;
    await p.click('a[href="/"]');
    const card = `.board-needs [data-need="${need}"]:has(.need-parent[data-parent="${this.gamma}"])`;
    const found = await p.waitForSelector(card, { timeout: STEP_LIMIT }).catch(() => null);
    const items = this.call('workspace.agent_list_state', {}).Items ?? [];
    const listed = items.filter((i) => i.ParentAgentId === this.gamma).pop();
    const child = listed?.ActorId ?? '';
    const name = child ? this.call('agent_status', {}, child).DisplayName : '';
    check(!!found, `the child's ${need} waits under "Needs you" (${child} ${JSON.stringify(listed?.Runtime ?? {})})`);
    if (!found) {
      const steps = child ? this.call('turns_list', { Limit: 1 }, child).Steps ?? [] : [];
      console.log(JSON.stringify(steps.map((x) => [x.Type, x.RequestId, JSON.stringify(x.Content ?? '').slice(0, 300)])));
      throw new Error(`no ${need} of the child on the board`);
    }
    check((await p.getAttribute(card, 'data-agent')) === child, 'the request is the child\'s');
    await this.inEachLook(async (l, size, look) => {
      const shown = agentName(l, name);
      if (l === 'zh-CN') check(shown !== name, `${l} ${look}: the child's generated name is said in Chinese (${name}: ${shown})`);
      check((await p.textContent(`${card} .need-agent`)) === shown, `${l} ${look}: the request bears the child's name (${shown})`);
      check(
        (await p.textContent(`${card} .need-parent`)) === text(l, 'board.delegatedBy', { name: 'Gamma' }),
        `${l} ${look}: and says for whom it works`,
      );
      const state = await p.textContent(`.board-agent-list [data-agent="${this.gamma}"] .agent-state`);
      check(state === text(l, 'agent.state.waiting'), `${l} ${look}: Gamma's row says it waits for the user (${state})`);
      await this.fits(`${l} ${look}: the board fits ${size.width} px`);
      await this.shot(`board-${need}-${l}-${look}-${size.width}`);
    });
    return { child, name, card };
  }

  // Gamma's conversation, open on its waiting request.
  async openGamma(selector) {
    const p = this.page;
    await p.click(`.board-agent-list [data-agent="${this.gamma}"] a`);
    await p.waitForSelector('[data-view="agent"][data-loaded="true"]');
    await p.waitForSelector(selector, { timeout: STEP_LIMIT });
  }

  // The request in Gamma's conversation names the child and Gamma, and the
  // child's block says it waits for the user.
  async namesTheChild(what, selector, key, name) {
    const p = this.page;
    await this.inEachLook(async (l, size, look) => {
      const said = await p.textContent(selector);
      const want = text(l, key, { name: agentName(l, name), parent: 'Gamma' });
      check(said === want, `${l} ${look}: ${what} names who asks (${said})`);
      // The latest delegation is this child's; earlier ones are done.
      const block = await p.$$eval('.child-agent [data-child-asks]', (es) => es.at(-1)?.textContent ?? null);
      check(block === text(l, 'child.waiting'), `${l} ${look}: the child's block says it waits for the user (${block})`);
      const head = await p.textContent('.conv-head .state');
      check(head === text(l, 'agent.state.waiting'), `${l} ${look}: Gamma's header says it waits for the user too (${head})`);
      await this.fits(`${l} ${look}: the request fits ${size.width} px`);
      await this.shot(`${what.replace(/\W+/g, '-')}-${l}-${look}-${size.width}`);
    });
  }

  // The child's call got an answer, and a second one is refused.
  async answeredOnce(callId, answer) {
    const got = async () => (await this.fake.requests()).some((r) => r.body.includes(`"tool_call_id":"${callId}"`));
    for (let i = 0; i < 100 && !(await got()); i++) await sleep(200);
    check(await got(), `the child's ${callId} went on with the answer`);
    const request = this.call('turns_list', { Limit: 1 }, this.gamma).Steps?.find((s) => s.RequestId?.includes(callId));
    let refused = '';
    try {
      this.call('turn_answer', { AnswersJson: answer, RequestId: request?.RequestId ?? '' }, this.gamma);
    } catch (e) {
      refused = String(e.message);
    }
    check(!!request && /not waiting for answer|no active turn to answer|answered already/.test(refused), `a second answer is refused (${refused})`);
  }

  async plan() {
    console.log("a child's plan");
    const p = this.page;
    await this.handOver('plan the tidy-up', 'plan a tidy-up', {
      id: 'call_plan',
      name: 'plan_submit',
      arguments: { Title: 'Tidy-up', Body: '## Goal\nA tidy folder\n\n## Steps\n1. Sweep' },
    }, 'call_plan');
    const { name, card } = await this.waitingChild('approval');
    const asked = '.plan-card[data-interaction="plan_approval"][data-resolved="false"]';
    await this.openGamma(asked);
    await this.namesTheChild('the plan', `${asked} .plan-head`, 'plan.childAsk', name);
    const title = await p.textContent(`${asked} .plan-title`).catch(() => null);
    check(title === 'Tidy-up', `the plan card shows the plan's title (${title})`);
    await p.click(`${asked} [data-action="plan-approve"]`);
    await p.waitForSelector('.plan-card[data-interaction="plan_approval"][data-resolved="true"]');
    await this.answeredOnce('call_plan', '{"decision":"approve"}');
    await p.click('a[href="/"]');
    await p.waitForSelector(card, { state: 'detached' });
    check(true, 'the plan answered in the parent leaves the board');
  }

  async question() {
    console.log("a child's question");
    const p = this.page;
    const question = { question: 'Which colour?', header: 'Colour', options: [{ label: 'red' }, { label: 'blue' }] };
    await this.handOver('ask through a helper', 'ask for a colour', {
      id: 'call_ask',
      name: 'ask_user',
      arguments: { questions: [question] },
    }, 'call_ask');
    const { name, card } = await this.waitingChild('question');
    const asked = '[data-interaction="ask_user"][data-resolved="false"]';
    await this.openGamma(asked);
    await this.namesTheChild('the question', `${asked} .ask-who`, 'conv.childAsks', name);
    // Answered on the board this time: the parent's copy closes with it.
    await p.click('a[href="/"]');
    await p.click(`${card} button >> text=blue`);
    await p.click(`${card} [data-action="answer"]`);
    await p.waitForSelector(card, { state: 'detached' });
    await this.answeredOnce('call_ask', '{"Colour":"red"}');
    await this.openGamma('[data-interaction="ask_user"][data-resolved="true"]');
    check(true, "the question answered on the board is answered in the parent's conversation too");
  }

  async permission() {
    console.log("a child's permission request");
    const p = this.page;
    await this.handOver('remove through a helper', 'remove old.txt', {
      id: 'call_rm',
      name: 'project-rm',
      arguments: { Path: 'old.txt' },
    }, 'call_rm');
    const { child, name, card } = await this.waitingChild('permission');
    const asked = '[data-interaction="permission"][data-resolved="false"]';
    await this.openGamma(asked);
    await this.namesTheChild('the permission', `${asked} .approval-ask`, 'conv.childPermissionAsk', name);
    await p.click(`${asked} [data-action="allow"]`);
    await this.answeredOnce('call_rm', '{"allowed":true}');
    await p.click('a[href="/"]');
    await p.waitForSelector(card, { state: 'detached' });
    // Once the child has delivered and left, the workbench keeps no card of
    // it: there is no conversation left to open.
    const listed = () => (this.call('workspace.agent_list_state', {}).Items ?? []).some((i) => i.ActorId === child);
    for (let i = 0; i < 100 && listed(); i++) await sleep(200);
    check(!listed(), 'the child leaves the workspace once it delivered');
    await p.reload();
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await sleep(500);
    check((await p.$(`.board-snapshot [data-card="agent:${child}"]`)) === null, 'the workbench keeps no card of the child that ended');
  }
}

process.exitCode = await walkThePage({
  name: 'child-asks',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new ChildAsksRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.plan();
    await run.question();
    await run.permission();
  },
});
