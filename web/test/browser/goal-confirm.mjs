#!/usr/bin/env node
// An agent's goal and a workflow's start confirmed by the user, in a real
// browser against the real program.
//
// Usage: goal-confirm.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider and a project in a git repository. An agent in goal mode is
// given a goal; the fake model states how it understands it, and the
// conversation must show that as a card saying what the user asked for and
// how the agent reads it. Rejected there with a reason, the reason must
// reach the model; the revised reading is listed under "Needs you" on the
// board, confirmed from the conversation, leaves the board, and the agent
// goes on with its goal confirmed; a second answer is refused. A second
// agent proposes to start a workflow map: the card names the map, where it
// leads and the task card it takes first; the start is listed under "Needs
// you", approved there, and the conversation's card says so while the map
// becomes the agent's. Every card is checked in both languages, light and
// dark, at a phone's width, its texts measured against their background.
// Any console error, page error or dialog fails the run. A screenshot of
// each step goes to QN_WEB_ARTIFACTS (or the temporary folder).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, lowContrast, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-goal-confirm-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const MINIMUM_CONTRAST = 4.5;

const ASKED = 'tidy the docs';
const FIRST_READING = 'Rewrite every page of the project';
const FEEDBACK = 'only the docs page, nothing else';
const SECOND_READING = 'Tidy DOCS.md and nothing else';
// What the agent's answer tells the model, as the agent words it.
const REJECTED = `User feedback: ${FEEDBACK}`;
const CONFIRMED = 'Goal confirmed. Proceed with execution toward the confirmed goal.';
const STARTED = 'Workflow started. The map is now active and can be orchestrated.';
// The map the second agent starts: where it leads is its "destination".
const MAP = '---\nid: docs-map\ntype: workflow\nstatus: doing\ndestination: Docs tidied\n---\n\n# Docs tidy-up\n';

class GoalConfirmRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'goal-confirm');
  }

  async signIn() {
    await this.signInToBoard(ADMIN_PASSWORD);
  }

  // The agent in goal mode; the kind's turn budget is small so that the
  // goal's own turns end soon once it is confirmed.
  setUp() {
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    kind.MaxTurns = 2;
    this.call('workspace.save_agent_kind_config', kind);
    this.agent = this.mountWithAgent({ name: 'goal-confirm', files: { 'DOCS.md': '# Docs\n' }, provider: PROVIDER, model: MODEL });
    const listed = (this.call('workspace.agent_list_state', {}).Items ?? []).find((i) => i.ActorId === this.agent);
    this.project = listed?.ProjectId ?? '';
    this.call('component_mount', { CardId: 'builtin:mode:goal', Enabled: true }, this.agent);
  }

  async sawRequest(part) {
    const got = async () => (await this.fake.requests()).some((r) => r.body.includes(part));
    for (let i = 0; i < 100 && !(await got()); i++) await sleep(200);
    return got();
  }

  // The card in each language and look: its texts, its fit at the
  // width and its contrast.
  async cardInEachLook(what, card, texts) {
    const p = this.page;
    await this.inEachLook(async (l, size, look) => {
      for (const [selector, key, args] of texts) {
        const said = (await p.textContent(`${card} ${selector}`))?.trim();
        check(said === text(l, key, args), `${l} ${look}: ${what} says ${key} (${said})`);
      }
      await p.locator(card).scrollIntoViewIfNeeded();
      const bad = await p.evaluate(lowContrast, { minimum: MINIMUM_CONTRAST, within: card });
      check(bad.length === 0, `${l} ${look}: ${what} is readable ${bad.join('; ')}`);
      await this.fits(`${l} ${look}: ${what} fits ${size.width} px`);
      await this.shot(`${what.replace(/\W+/g, '-')}-${l}-${look}-${size.width}`);
    });
    await p.emulateMedia({ colorScheme: 'light' });
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
  }

  async openAgent(agent) {
    const p = this.page;
    await p.goto(`${this.program.base}/agents/${agent}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${agent}"][data-loaded="true"]`);
  }

  // The board lists the agent's request under "Needs you".
  async onTheBoard(agent, what) {
    const p = this.page;
    await p.click('a[href="/"]');
    const card = `.board-needs [data-need="approval"][data-agent="${agent}"]`;
    const found = await p.waitForSelector(`${card} [data-action="approve"]`).catch(() => null);
    const listed = (this.call('workspace.agent_list_state', {}).Items ?? []).find((i) => i.ActorId === agent);
    check(!!found, `${what} waits under "Needs you" (${JSON.stringify(listed?.Runtime ?? null)})`);
    await this.shot(`board-${what.replace(/\W+/g, '-')}`);
    return card;
  }

  async goal() {
    console.log("the goal's reading, rejected with a reason, then confirmed");
    const p = this.page;
    await this.fake.reset();
    await this.fake.script({
      match: ASKED,
      chat: { text: 'Here is how I read it.', tool_calls: [{ id: 'call_goal_1', name: 'goal_submit', arguments: { InterpretedGoal: FIRST_READING } }] },
    });
    await this.fake.script({
      match: REJECTED,
      chat: { text: 'Revised.', tool_calls: [{ id: 'call_goal_2', name: 'goal_submit', arguments: { InterpretedGoal: SECOND_READING } }] },
    });
    await this.fake.script({ match: CONFIRMED, stall_headers_ms: 3000, chat: { text: 'Tidying the docs.' } });
    await this.fake.script({ match: CONFIRMED, keep: true, chat: { text: 'Still tidying.' } });
    await this.openAgent(this.agent);
    await p.fill('textarea[name="message"]', ASKED);
    await p.click('.composer button[type="submit"]');

    const open = '.plan-card[data-interaction="goal_submit"][data-proposal="goal"][data-resolved="false"]';
    await p.waitForSelector(open);
    check((await p.textContent(`${open} .plan-condition`)) === ASKED, 'the card says what the user asked for');
    check((await p.textContent(`${open} .plan-goal-text`)) === FIRST_READING, 'and how the agent reads it');
    await this.cardInEachLook('the goal card', open, [
      ['.plan-head', 'plan.goalAsk'],
      ['[data-action="plan-approve"]', 'plan.confirmGoal'],
      ['[data-action="plan-reject"]', 'plan.reject'],
    ]);
    await p.fill(`${open} input[name="plan-reason"]`, FEEDBACK);
    await p.click(`${open} [data-action="plan-reject"]`);
    await p.waitForSelector('.plan-card[data-interaction="goal_submit"][data-resolved="true"] [data-decision="reject"]');
    check(await this.sawRequest(REJECTED), 'the rejection and its reason reach the model');

    // The revised reading waits under "Needs you", and is confirmed from
    // the conversation.
    const revised = `${open}:has(.plan-goal-text:text-is("${SECOND_READING}"))`;
    await p.waitForSelector(revised);
    const board = await this.onTheBoard(this.agent, 'the revised goal');
    await this.openAgent(this.agent);
    await p.click(`${revised} [data-action="plan-approve"]`);
    await p.waitForSelector('.plan-card[data-interaction="goal_submit"][data-resolved="true"] [data-decision="approve"]');
    check(await this.sawRequest(CONFIRMED), 'the agent goes on with its goal confirmed');
    await p.waitForSelector('.goal-bar[data-goal-status="active"]');
    let goal = null;
    for (let i = 0; i < 50 && !goal?.Confirmed; i++) {
      goal = this.call('agent_status', {}, this.agent).Goal;
      if (!goal?.Confirmed) await sleep(100);
    }
    check(goal?.Confirmed === true, `the goal is confirmed (${JSON.stringify(goal)})`);
    await this.shot('goal-confirmed');
    await p.click('a[href="/"]');
    await p.waitForSelector(board, { state: 'detached' });
    check(true, 'the confirmed goal leaves "Needs you"');
    const asked = (this.call('turns_list', { Limit: 10 }, this.agent).Steps ?? []).filter((s) => s.Type === 'goal_submit').pop();
    let refused = '';
    try {
      this.call('turn_answer', { AnswersJson: '{"decision":"reject"}', RequestId: asked?.RequestId ?? '' }, this.agent);
    } catch (e) {
      refused = String(e.message).trim().split('\n').pop();
    }
    check(!!asked && refused !== '', `a second answer is refused (${refused})`);
  }

  async workflow() {
    console.log("a workflow's start, approved on the board");
    const p = this.page;
    const a = this.call('workspace.create_agent', { ProjectId: this.project, DisplayName: 'Runner', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Runner' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    const runner = a.ActorId;
    this.call('component_mount', { CardId: 'builtin:mode:workflow', Enabled: true }, runner);
    this.callMany([
      ['project.wiki_create_card', { Id: 'docs-map', Raw: MAP }, this.project],
      ['project.wiki_create_task_card', { MapId: 'docs-map', Title: 'sweep-docs', Question: 'Sweep the docs' }, this.project],
    ]);
    await this.fake.reset();
    await this.fake.script({
      match: 'run the docs map',
      chat: { text: 'Starting it.', tool_calls: [{ id: 'call_start', name: 'workflow_start', arguments: { MapCardId: 'docs-map' } }] },
    });
    await this.fake.script({ match: STARTED, keep: true, chat: { text: 'The map runs.' } });
    await this.openAgent(runner);
    await p.fill('textarea[name="message"]', 'run the docs map');
    await p.click('.composer button[type="submit"]');
    const open = '.plan-card[data-interaction="goal_submit"][data-proposal="workflow"][data-resolved="false"]';
    await p.waitForSelector(open);
    check((await p.getAttribute(`${open} .plan-goal-card`, 'data-card')) === 'docs-map', 'the card names the map');
    await p.waitForSelector(`${open} .plan-goal-card-name:text-is("Docs tidy-up")`);
    check(true, "by the map's title");
    check((await p.getAttribute(`${open} .plan-tasks li`, 'data-task')) === 'sweep-docs', 'and the task card it takes first');
    await this.cardInEachLook('the workflow card', open, [
      ['.plan-head', 'plan.workflowAsk'],
      ['.plan-destination', 'plan.destination', { destination: 'Docs tidied' }],
      ['.plan-task-status', 'wf.status.todo'],
      ['[data-action="plan-approve"]', 'plan.startWorkflow'],
    ]);
    const board = await this.onTheBoard(runner, 'the workflow start');
    await p.click(`${board} [data-action="approve"]`);
    await p.waitForSelector(board, { state: 'detached' });
    check(await this.sawRequest(STARTED), 'the approval on the board starts the workflow');
    check(this.call('agent_status', {}, runner).ActiveWorkflowMapCardId === 'docs-map', 'the map is the agent\'s');
    await this.openAgent(runner);
    await p.waitForSelector('.plan-card[data-interaction="goal_submit"][data-proposal="workflow"][data-resolved="true"] [data-decision="approve"]');
    check(true, "the conversation's card says the start was approved");
    await this.shot('workflow-started');
  }
}

process.exitCode = await walkThePage({
  name: 'goal-confirm',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new GoalConfirmRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.goal();
    await run.workflow();
  },
});
