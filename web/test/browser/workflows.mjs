#!/usr/bin/env node
// Plans and workflows in a real browser against the real program.
//
// Usage: workflows.mjs PROGRAM
//
// Starts PROGRAM on a free loopback port with the loopback fake model
// provider and a project in a real git repository. The fake model submits a
// plan, which must show in the conversation as a card; approving it there
// to run as a workflow starts the plan's map, and the task cards the fake
// model then writes must show in the project's Workflows graph, their
// statuses changing live as it completes them; the finished workflow is
// stopped and started again from the pane. The map is saved as a
// template and a new map made of it once its declared input is filled;
// the run is listed. Gate cards waiting in a map are announced by
// notices: one is approved from the pane, its notice leaving the toasts,
// another is rejected with a reason, and a third approved through its
// notice's button. An owner's worker, spawned once the user allows it,
// has its committed result approved from the pane: merged into the
// owner's worktree, its card done. A refusal shows in plain words; every view is checked
// in both languages and at a phone's width. Last, a map of 500 task cards
// is laid out and one of its cards changes status: the layout's time and
// the longest frame while the change is shown are printed. A plan
// confirmed as the goal shows as the active goal with its budget. Any console
// error, page error or dialog fails the run. A screenshot of each step goes
// to QN_WEB_ARTIFACTS (or the temporary folder).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, gitFolder, PageRun, sleep, text, walkThePage } from './harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..', '..');
const FAKE_PROVIDER = path.join(ROOT, 'pkg', 'llmclient', 'testing', 'fake_provider.py');
const ADMIN_PASSWORD = 'web-workflows-admin-pw';
const PROVIDER = 'fake';
const MODEL = 'fake-chat-1';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
// What every request of the owner's turns holds once the plan runs as a
// workflow: the agent's hand-over text.
const HANDED_OVER = 'Plan converted to workflow';
// How long the fake model takes over each completion, so that the page
// shows each status before the next.
const THINK_MS = 1500;
const BIG_MAP = 500;



// A task card's text as the fake model writes it.
function taskRaw(id, map, status, deps, question) {
  const dependsOn = deps.length ? `\n${deps.map((d) => `    - ${d}\n`).join('')}` : '[]\n';
  return `---\nid: ${id}\ntype: task\ntags: [${map}]\nstatus: ${status}\nparent: ${map}\ndata:\n  depends_on: ${dependsOn}---\n\n${question}\n`;
}

class WorkflowsRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'workflows');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    await p.waitForSelector('.guide [data-action="guide-close"]');
    await p.click('.guide [data-action="guide-close"]');
    await this.locale('en');
  }

  // A provider, a project in a git repository and one agent whose kind
  // writes cards without asking; a title given, so none is asked for.
  setUp() {
    this.call('aimanager.provider_configure', {
      Name: PROVIDER,
      Kind: 'openai',
      Endpoint: this.fake.url + '/v1',
      AuthToken: 'sk-workflows',
      Models: [{ Name: MODEL }],
    });
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    kind.AutoAllowTools = [...(kind.AutoAllowTools ?? []), 'project.wiki_create_card', 'project.wiki_edit_card'];
    this.call('workspace.save_agent_kind_config', kind);
    const repo = path.join(this.program.folder, 'release');
    gitFolder(repo, { 'NOTES.md': '# Notes\n' });
    this.repo = repo;
    this.project = this.call('workspace.mount', { Path: repo, Name: 'release' }).ActorId;
    const a = this.call('workspace.create_agent', { ProjectId: this.project, DisplayName: 'Planner', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Planner' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    this.agent = a.ActorId;
  }

  // The fake model submits a plan; the page shows it as a card, approved
  // from there to run as a workflow.
  async plan() {
    console.log('a submitted plan is a card in the conversation');
    const p = this.page;
    await this.fake.script({
      match: 'plan the release notes',
      chat: {
        text: 'Here is my plan.',
        tool_calls: [
          { id: 'call_plan', name: 'plan_submit', arguments: { Title: 'Release notes', Body: '## Goal\nRelease notes written\n\n## Steps\n1. Draft\n2. Review' } },
        ],
      },
    });
    // The first answer after the hand-over reads the project's maps, slowly
    // enough for this test to learn the new map's id meanwhile.
    await this.fake.script({
      match: HANDED_OVER,
      stall_headers_ms: 3000,
      chat: { text: 'Reading the map.', tool_calls: [{ id: 'call_maps', name: 'project-wiki_list_cards', arguments: { Flat: true, Type: 'workflow' } }] },
    });
    await p.goto(`${this.program.base}/agents/${this.agent}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${this.agent}"][data-loaded="true"]`);
    await p.fill('textarea[name="message"]', 'plan the release notes');
    await p.click('.composer button[type="submit"]');
    const card = '.plan-card[data-interaction="plan_approval"]';
    await p.waitForSelector(`${card}[data-resolved="false"]`);
    check((await p.textContent(`${card} .plan-body`)).includes('Release notes written'), 'the card shows the plan');
    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const ask = await p.textContent(`${card} .plan-head`);
      const approve = await p.textContent(`${card} [data-action="plan-workflow"]`);
      check(ask === text(l, 'plan.ask') && approve === text(l, 'plan.approveWorkflow'), `${l}: the plan card is in the language (${ask} / ${approve})`);
      await this.fits(`${l}: the plan card fits ${size.width} px`);
      await this.shot(`plan-${l}-${size.width}`);
    }
    await p.click(`${card} [data-action="plan-workflow"]`);
    await p.waitForSelector(`${card}[data-resolved="true"] [data-decision="start_workflow"]`);
    check(true, 'the approved plan says it runs as a workflow');
    let map = '';
    for (let i = 0; i < 50 && !map; i++) {
      map = this.call('agent_status', {}, this.agent).ActiveWorkflowMapCardId ?? '';
      if (!map) await sleep(100);
    }
    check(map.startsWith('workflow-plan-release-notes-'), `approving it started the plan's map (${map})`);
    this.map = map;
    // Then it writes the two task cards and completes them one by one.
    const steps = [
      ['Writing the cards.', [
        ['project-wiki_create_card', { Id: 'draft-notes', Raw: taskRaw('draft-notes', map, 'todo', [], 'Draft the notes') }],
        ['project-wiki_create_card', { Id: 'review-notes', Raw: taskRaw('review-notes', map, 'todo', ['draft-notes'], 'Review them') }],
      ]],
      ['Drafting.', [['project-wiki_edit_card', { Id: 'draft-notes', Raw: taskRaw('draft-notes', map, 'doing', [], 'Draft the notes') }]]],
      ['Drafted.', [['project-wiki_edit_card', { Id: 'draft-notes', Raw: taskRaw('draft-notes', map, 'done', [], 'Draft the notes') }]]],
      ['Reviewed.', [['project-wiki_edit_card', { Id: 'review-notes', Raw: taskRaw('review-notes', map, 'done', ['draft-notes'], 'Review them') }]]],
    ];
    let n = 0;
    for (const [said, calls] of steps) {
      await this.fake.script({
        match: HANDED_OVER,
        stall_headers_ms: THINK_MS,
        chat: { text: said, tool_calls: calls.map(([name, args]) => ({ id: `call_${++n}`, name, arguments: args })) },
      });
    }
    await this.fake.script({ match: HANDED_OVER, keep: true, chat: { text: 'The notes are written and reviewed.' } });
  }

  // The plan's map in the project's Workflows pane, following the cards.
  async graph() {
    console.log('the map as a graph, live');
    const p = this.page;
    await p.goto(`${this.program.base}/projects/${this.project}/workflows`);
    await p.waitForSelector(`[data-view="workflows"][data-loaded="true"]`);
    const node = (id, status) => `[data-view="workflows"][data-map="${this.map}"] [data-node="${id}"][data-status="${status}"]`;
    await p.waitForSelector(node('draft-notes', 'todo'));
    await p.waitForSelector(node('review-notes', 'todo'));
    check(true, 'the task cards the model wrote appear in the graph');
    check(!!(await p.$(`[data-edge="draft-notes>review-notes"]`)), 'the dependency is drawn as an edge');
    await p.waitForSelector(`${node('draft-notes', 'todo')}[data-frontier="true"]`);
    check(true, 'the card that can be taken is on the frontier');
    await p.waitForSelector(node('draft-notes', 'doing'));
    check(true, 'the draft goes in progress live');
    await p.waitForSelector(node('draft-notes', 'done'));
    await p.waitForSelector(`${node('review-notes', 'todo')}[data-frontier="true"]`);
    check(true, 'once the draft is done, the review is on the frontier');
    await p.waitForSelector(node('review-notes', 'done'));
    check(true, 'the review is done live');
    await p.waitForSelector(`.wf-controls[data-owner="${this.agent}"]`);
    check(true, 'the map is run by the agent that planned it');
    await p.click('[data-node="draft-notes"]');
    await p.waitForSelector('.wf-card[data-card="draft-notes"] [data-card-status="done"]');
    await p.waitForSelector('.wf-card [data-card-body="draft-notes"] >> text=Draft the notes');
    check(true, 'a card and its details open on click');
    check((await p.textContent('.wf-card [data-card-title="draft-notes"]')) === 'Draft the notes', 'the card opens under its name');
    for (const [l, size, look] of [['zh-CN', DESKTOP, 'light'], ['zh-CN', PHONE, 'light'], ['zh-CN', PHONE, 'dark'], ['en', PHONE, 'light'], ['en', PHONE, 'dark']]) {
      await p.setViewportSize(size);
      await this.locale(l);
      await p.emulateMedia({ colorScheme: look });
      await p.evaluate((x) => document.documentElement.setAttribute('data-theme', x), look);
      const shown = await p.textContent('[data-node="draft-notes"] .wf-node-status');
      const tab = await p.textContent('[data-pane-tab="workflows"]');
      check(shown === text(l, 'wf.status.done') && tab === text(l, 'wf.tab'), `${l}: statuses and the tab are in the language (${shown} / ${tab})`);
      // Cards and maps by their names, their ids on a detail line.
      const title = await p.textContent('[data-node="draft-notes"] .wf-node-title');
      const id = await p.textContent('[data-node="draft-notes"] .wf-node-id');
      check(title === 'Draft the notes' && id === 'draft-notes', `${l}: a node shows its card's name over its id (${title} / ${id})`);
      const picked = await p.$eval('select[name="map"]', (e) => e.selectedOptions[0]?.textContent ?? '');
      const toward = text(l, 'wf.mapToward', { destination: 'Release notes written' });
      const mapId = await p.textContent('[data-map-id]');
      check(picked === toward && mapId === this.map, `${l}: the picker names the map by where it leads (${picked} / ${mapId})`);
      await this.fits(`${l}: the Workflows pane fits ${size.width} px`);
      await this.shot(`graph-${l}-${size.width}-${look}`);
    }
    await p.emulateMedia({ colorScheme: 'light' });
    await p.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await p.setViewportSize(DESKTOP);
    await this.locale('en');
  }

  // The map's workflow stopped by the agent that runs it, then started
  // again by an agent chosen in the pane.
  async controls() {
    console.log('stop and start');
    const p = this.page;
    await p.click('[data-action="wf-stop"]');
    await Promise.race([p.waitForSelector('.wf-controls[data-owner=""]'), p.waitForSelector('.wf-notice .notice')]);
    const refused = await p.$('.wf-notice .notice-text');
    check(!refused, `the finished workflow stops${refused ? ` (${await refused.textContent()})` : ''}`);
    check((await p.textContent('.wf-owner')) === text('en', 'wf.notRunning'), 'the stopped map says it is not running');
    await p.selectOption('select[name="starter"]', this.agent);
    await p.click('[data-action="wf-start"]');
    await p.waitForSelector(`.wf-controls[data-owner="${this.agent}"]`);
    check(true, 'the map is started again from the pane');
    await this.shot('started');
  }

  // A refusal of the project, in plain words: a template saved twice
  // under one id.
  async templates() {
    console.log('templates and their runs');
    const p = this.page;
    await p.fill('[data-form="template-save"] input[name="template-id"]', 'tpl-release');
    await p.click('[data-form="template-save"] button[type="submit"]');
    await p.waitForSelector('[data-template="tpl-release"]');
    check(true, 'the map is saved as a template');
    await p.fill('[data-form="template-save"] input[name="template-id"]', 'tpl-release');
    await p.click('[data-form="template-save"] button[type="submit"]');
    await p.waitForSelector('.wf-templates .notice');
    const said = await p.textContent('.wf-templates .notice .notice-text');
    check(said === text('en', 'err.cardExists', { id: 'tpl-release' }), `the refusal is said in plain words (${said})`);
    await this.shot('refusal');
    // The template asks for one input, which must be filled.
    const raw = this.call('project.wiki_get_card', { Id: 'tpl-release' }, this.project).Raw;
    this.call('project.wiki_edit_card', { Id: 'tpl-release', Raw: raw.replace('\ndata:\n', '\ndata:\n  inputs:\n    version: string\n') }, this.project);
    await sleep(300);
    await p.click('[data-template="tpl-release"] [data-action="template-open"]');
    await p.waitForSelector('[data-template="tpl-release"] [data-input="version"]');
    await p.fill('[data-form="template-instantiate"] input[name="instance-id"]', 'release-2');
    await p.click('[data-form="template-instantiate"] button[type="submit"]');
    await p.waitForSelector('[data-missing="version"]');
    check(true, 'an input left blank is asked for before anything is made');
    await p.fill('[data-form="template-instantiate"] input[name="input-version"]', '1.2');
    await p.click('[data-form="template-instantiate"] button[type="submit"]');
    await p.waitForSelector('[data-view="workflows"][data-map="release-2"] [data-node]');
    const statuses = await p.$$eval('[data-node]', (es) => es.map((e) => e.getAttribute('data-status')));
    check(statuses.length === 2 && statuses.every((s) => s === 'backlog'), `the new map's cards start in the backlog (${statuses})`);
    await p.waitForSelector('[data-template="tpl-release"] [data-run="release-2"]');
    check(true, 'the run is listed under its template');
    await p.setViewportSize(PHONE);
    await this.fits('the templates fit a phone\'s width');
    await this.shot('templates-phone');
    await p.setViewportSize(DESKTOP);
  }

  // Three gate cards waiting in a map of their own, each announced by a
  // notice whose button approves it: the pane offers the decision in each
  // language; one is approved there and one rejected with a reason, their
  // notices leaving; the third is approved through its notice's button,
  // confirmed in the form the page opens.
  async gates() {
    console.log('a gate decided from the pane, and one from its notice');
    const p = this.page;
    const gates = ['sign-off', 'hold', 'release'];
    const calls = [['project.wiki_create_map', { Id: 'gated', Destination: 'Signed off' }, this.project]];
    for (const id of gates) {
      calls.push(['project.wiki_create_task_card', { MapId: 'gated', Title: id, Question: `Decide ${id}`, Exec: { kind: 'gate' } }, this.project]);
    }
    this.callMany(calls);
    for (const id of gates) {
      this.call('project.wiki_claim_task_card', { Id: id, Status: 'doing', ExpectedStatuses: ['todo'] }, this.project);
    }
    // The notices of this project's gates, by task card.
    const notices = () => {
      const out = {};
      for (const c of this.call('toast.state', {}).Cards ?? []) {
        if (c.ActionArgs?.ProjectId === this.project && gates.includes(c.ActionArgs?.TaskCardId)) out[c.ActionArgs.TaskCardId] = c;
      }
      return out;
    };
    const waiting = notices();
    check(gates.every((id) => waiting[id]?.ActionCallable === 'workspace.gate_approve'), `each waiting gate has a notice that approves it (${Object.keys(waiting)})`);
    for (const id of gates) {
      await p.waitForSelector(`.toast-card[data-toast="${waiting[id].Id}"] [data-action="toast-action"]`);
    }
    check((await p.textContent(`.toast-card[data-toast="${waiting['sign-off'].Id}"] strong`)) === 'Gate "sign-off" waits for your approval', 'the notice names its gate');
    check((await p.textContent(`.toast-card[data-toast="${waiting['sign-off'].Id}"] .toast-body`)) === 'Decide sign-off', 'the notice carries the gate\'s question');
    await p.selectOption('select[name="map"]', 'gated');
    await p.waitForSelector('[data-view="workflows"][data-map="gated"] [data-node="sign-off"][data-status="doing"]');
    await p.click('[data-node="sign-off"]');
    await p.waitForSelector('.wf-card[data-card="sign-off"] [data-decide="gate"]');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const asked = await p.textContent('[data-decide="gate"] span');
      const approve = await p.textContent('[data-action="decide-approve"]');
      check(asked === text(l, 'wf.gate.waiting') && approve === text(l, 'wf.decide.approve'), `${l}: the gate asks in the language (${asked} / ${approve})`);
      await this.fits(`${l}: the gate's decision fits ${size.width} px`);
      await this.shot(`gate-${l}-${size.width}`);
    }
    await p.fill('[data-decide="gate"] input[name="decision-note"]', 'ship it');
    await p.click('[data-action="decide-approve"]');
    await p.waitForSelector('[data-node="sign-off"][data-status="done"]');
    check(true, 'the approved gate is done');
    const raw = this.call('project.wiki_get_card', { Id: 'sign-off' }, this.project).Raw;
    check(raw.includes('ship it') && raw.includes('approved_at'), 'the approval is recorded in the card\'s outputs');
    check(!notices()['sign-off'], 'the gate\'s notice is dismissed');
    await p.waitForSelector(`.toast-card[data-toast="${waiting['sign-off'].Id}"]`, { state: 'detached' });
    check(true, 'and leaves the page');
    await p.click('[data-node="hold"]');
    await p.waitForSelector('.wf-card[data-card="hold"] [data-decide="gate"]');
    await p.fill('[data-decide="gate"] input[name="decision-note"]', 'not yet');
    await p.click('[data-action="decide-reject"]');
    await p.waitForSelector('[data-node="hold"][data-status="failed"]');
    check(this.call('project.wiki_get_card', { Id: 'hold' }, this.project).Raw.includes('not yet'), 'the rejected gate failed with its reason');
    check(!notices()['hold'], 'the rejected gate\'s notice is dismissed');

    // The third through its notice: the button opens the form that shows
    // the call, and only its confirmation sends it.
    const notice = `.toast-card[data-toast="${waiting['release'].Id}"]`;
    const form = `[data-form="toast-action"][data-toast="${waiting['release'].Id}"]`;
    await p.click(`${notice} [data-action="toast-action"]`);
    await p.waitForSelector(form);
    check(this.call('project.wiki_get_card', { Id: 'release' }, this.project).Raw.includes('status: doing'), 'pressing the button alone decides nothing');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const asked = await p.textContent(`${form} > div:first-child`);
      const confirm = await p.textContent(`${form} [data-action="confirm"]`);
      check(asked === text(l, 'toast.confirmAsk', { label: 'Approve' }) && confirm === text(l, 'toast.confirm'), `${l}: the notice's form asks in the language (${asked} / ${confirm})`);
      check((await p.textContent(`${form} [data-call]`)) === 'workspace.gate_approve', `${l}: the form names the call it sends`);
      await this.fits(`${l}: the notice's form fits ${size.width} px`);
      await this.shot(`gate-notice-${l}-${size.width}`);
    }
    await p.click(`${form} [data-action="confirm"]`);
    await p.waitForSelector('[data-node="release"][data-status="done"]');
    check(this.call('project.wiki_get_card', { Id: 'release' }, this.project).Raw.includes('approved_at'), 'the gate approved from its notice is done, its approval recorded');
    await p.waitForSelector(notice, { state: 'detached' });
    check(!notices()['release'], 'its notice is gone');
    await this.shot('gates-decided');
  }

  // An owner of its own runs a map of one coding card: its first
  // orchestration turn (scripted) spawns a worker for the card, which the
  // user allows; the worker's commit in its child worktree then waits for
  // review, and the user approves it from the pane in each language: the
  // branch is merged into the owner's worktree, the card is done and the
  // worker goes.
  async review() {
    console.log("a worker's result approved from the pane");
    const p = this.page;
    const a = this.call('workspace.create_agent', { ProjectId: this.project, DisplayName: 'Lead', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Lead' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    const lead = a.ActorId;
    this.callMany([
      ['project.wiki_create_map', { Id: 'shipping', Destination: 'Shipped' }, this.project],
      ['project.wiki_create_task_card', { MapId: 'shipping', Title: 'changelog', Question: 'Write the changelog' }, this.project],
    ]);
    // What every request of the owner's holds once its map starts.
    const kickoff = ['Start workflow map', 'shipping'];
    await this.fake.script({
      match: kickoff,
      chat: {
        text: 'Spawning a worker.',
        tool_calls: [{ id: 'call_spawn', name: 'workspace-agent_spawn_assign', arguments: { To: 'Scribe', AgentKind: 'worker', BoundTaskCardId: 'changelog' } }],
      },
    });
    await this.fake.script({ match: kickoff, keep: true, chat: { text: 'The worker is on it.' } });
    await this.fake.script({ match: 'Write the changelog', keep: true, chat: { text: 'Writing it.' } });
    this.call('workspace.workflow_start', { AgentId: a.Id, MapCardId: 'shipping' });
    await p.goto(`${this.program.base}/agents/${lead}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${lead}"][data-loaded="true"]`);
    const box = '[data-interaction="permission"][data-resolved="false"]';
    await p.waitForSelector(box);
    await p.click(`${box} [data-action="allow"]`);
    let worker = null;
    for (let i = 0; i < 100 && !worker; i++) {
      worker = (this.call('workspace.list_agents', { ProjectId: this.project }).Items ?? []).find(
        (x) => x.ParentAgentId === lead && x.Mode?.BoundTaskCardId === 'changelog',
      );
      if (!worker) await sleep(100);
    }
    check(!!worker, 'the owner spawned a worker for the card once the user allowed it');
    const trees = this.call('project.worktree_list', {}, this.project).Worktrees ?? [];
    const child = trees.find((w) => w.ParentWorktreeID && w.Branch.startsWith('wf-changelog'));
    const parent = child && trees.find((w) => w.ID === child.ParentWorktreeID);
    check(!!child && !!parent, `the worker works in a child of the owner's worktree (${child?.Branch} of ${parent?.Branch})`);
    // The worker's result: one commit on its branch, then the card waits
    // for review.
    fs.writeFileSync(path.join(child.Path, 'CHANGES.md'), '# Changes\n\n- Release notes\n');
    const git = (dir, ...args) => execFileSync('git', ['-C', dir, '-c', 'user.name=web', '-c', 'user.email=web@localhost', ...args]).toString();
    git(child.Path, 'add', 'CHANGES.md');
    git(child.Path, 'commit', '-qm', 'Write the changelog');
    this.call('project.wiki_set_status', { Id: 'changelog', Status: 'pending_review' }, this.project);
    // The merge makes a commit of its own under the program's identity:
    // the repository names none.

    await p.goto(`${this.program.base}/projects/${this.project}/workflows`);
    await p.waitForSelector('[data-view="workflows"][data-loaded="true"]');
    await p.selectOption('select[name="map"]', 'shipping');
    await p.waitForSelector('[data-view="workflows"][data-map="shipping"] [data-node="changelog"][data-status="pending_review"]');
    await p.click('[data-node="changelog"]');
    await p.waitForSelector(`.wf-card[data-card="changelog"] [data-worker="${worker.ActorId}"]`);
    await p.waitForSelector('.wf-card[data-card="changelog"] [data-decide="review"]');
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const asked = await p.textContent('[data-decide="review"] span');
      const approve = await p.textContent('[data-decide="review"] [data-action="decide-approve"]');
      check(asked === text(l, 'wf.review.waiting') && approve === text(l, 'wf.decide.approve'), `${l}: the review asks in the language (${asked} / ${approve})`);
      const waits = await p.textContent('[data-node="changelog"] .wf-node-status');
      check(waits === text(l, 'wf.status.pending_review'), `${l}: the card waiting for review says so in a word (${waits})`);
      await this.fits(`${l}: the review's decision fits ${size.width} px`);
      await this.shot(`review-${l}-${size.width}`);
    }
    await p.click('[data-decide="review"] [data-action="decide-approve"]');
    await Promise.race([p.waitForSelector('[data-node="changelog"][data-status="done"]'), p.waitForSelector('.wf-notice .notice')]);
    const refused = await p.$('.wf-notice .notice');
    check(!refused, `the approved card shows done${refused ? ` (refused: ${await refused.textContent()})` : ''}`);
    check(fs.readFileSync(path.join(parent.Path, 'CHANGES.md'), 'utf8').includes('Release notes'), "the worker's change is in the owner's worktree");
    check(git(parent.Path, 'log', '--format=%s').split('\n').includes('Write the changelog'), "the worker's commit is on the owner's branch");
    const left = this.call('workspace.list_agents', { ProjectId: this.project }).Items ?? [];
    check(!left.some((x) => x.ActorId === worker.ActorId), 'the approved worker is gone');
    await this.shot('review-approved');
  }

  // A plan confirmed as the agent's goal: the goal shows above the
  // conversation with its turn budget. The page offers no such answer, so
  // the test gives it; the kind's budget is made small so that the goal's
  // own turns end soon.
  async goal() {
    console.log('the active goal');
    const p = this.page;
    const kind = this.call('workspace.get_agent_kind_config', { Kind: 'coder' });
    kind.MaxTurns = 2;
    this.call('workspace.save_agent_kind_config', kind);
    const a = this.call('workspace.create_agent', { ProjectId: this.project, DisplayName: 'Goaler', AgentKind: 'coder' });
    this.call('workspace.update_agent', { AgentId: a.Id, Title: 'Goaler' });
    this.call('workspace.load_agent', { AgentId: a.Id });
    const goaler = a.ActorId;
    await this.fake.script({
      match: 'write the changelog',
      chat: { text: 'A plan.', tool_calls: [{ id: 'call_goal', name: 'plan_submit', arguments: { Title: 'Changelog', Body: '## Goal\nChangelog written' } }] },
    });
    await this.fake.script({ match: 'Plan confirmed as goal', stall_headers_ms: 6000, chat: { text: 'Writing the changelog.' } });
    await this.fake.script({ match: 'Plan confirmed as goal', keep: true, chat: { text: 'Still writing.' } });
    await p.goto(`${this.program.base}/agents/${goaler}`);
    await p.waitForSelector(`[data-view="agent"][data-agent-id="${goaler}"][data-loaded="true"]`);
    await p.fill('textarea[name="message"]', 'write the changelog');
    await p.click('.composer button[type="submit"]');
    await p.waitForSelector('.plan-card[data-interaction="plan_approval"][data-resolved="false"]');
    const asked = (this.call('turns_list', { Limit: 10 }, goaler).Steps ?? []).find((x) => x.RequestId && x.Type === 'plan_approval');
    this.call('turn_answer', { AnswersJson: JSON.stringify({ decision: 'confirm_goal' }), RequestId: asked.RequestId }, goaler);
    await p.waitForSelector('.goal-bar[data-goal-status="active"]');
    const used = Number(await p.getAttribute('.goal-bar', 'data-turns'));
    for (const [l, size] of [['zh-CN', PHONE], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const budget = await p.textContent('.goal-bar .goal-budget');
      check(budget === text(l, 'goal.budget', { used, max: 2, left: 2 - used }), `${l}: the goal shows its budget (${budget})`);
      check((await p.textContent('.goal-bar .goal-assessment')) === text(l, 'goal.notAssessed'), `${l}: the goal says it is not assessed yet`);
      await this.fits(`${l}: the goal fits ${size.width} px`);
      await this.shot(`goal-${l}-${size.width}`);
    }
    check((await p.textContent('.goal-bar .goal-condition')).includes('Changelog written'), 'the goal shows what it works towards');
  }

  // A map of 500 cards: the layout's time, then the longest frame while one
  // card's new status is shown.
  async large() {
    console.log('a map of 500 cards');
    const p = this.page;
    const calls = [['project.wiki_create_map', { Id: 'big', Destination: 'Many cards' }, this.project]];
    for (let i = 0; i < BIG_MAP; i++) {
      const deps = i ? [`t${Math.floor((i - 1) / 2)}`] : [];
      calls.push(['project.wiki_create_task_card', { MapId: 'big', Title: `t${i}`, Question: `Card ${i}`, DependsOn: deps }, this.project]);
    }
    this.callMany(calls);
    await p.selectOption('select[name="map"]', 'big');
    await p.waitForSelector(`.wf-graph[data-nodes="${BIG_MAP}"]`);
    const layoutMs = Number(await p.getAttribute('.wf-graph', 'data-layout-ms'));
    console.log(`measure: layout of ${BIG_MAP} cards ${layoutMs.toFixed(1)} ms (target < 500 ms)`);
    await p.evaluate(() => {
      const w = window;
      w.__frames = { last: performance.now(), max: 0, on: true };
      const tick = (now) => {
        const f = w.__frames;
        f.max = Math.max(f.max, now - f.last);
        f.last = now;
        if (f.on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await sleep(200);
    await p.evaluate(() => {
      window.__frames.max = 0;
    });
    this.call('project.wiki_set_status', { Id: 't0', Status: 'done' }, this.project);
    await p.waitForSelector('[data-node="t0"][data-status="done"]');
    await sleep(200);
    const frame = await p.evaluate(() => {
      window.__frames.on = false;
      return window.__frames.max;
    });
    console.log(`measure: longest frame while a status change is shown on ${BIG_MAP} cards ${frame.toFixed(1)} ms (target <= 50 ms)`);
    check(true, 'the large map is shown and follows a status change');
    await this.shot('large');
  }
}

process.exitCode = await walkThePage({
  name: 'workflows',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: FAKE_PROVIDER,
  makeRun: (program, fake, browser, shots, python) => new WorkflowsRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.plan();
    await run.graph();
    await run.controls();
    await run.templates();
    await run.large();
    await run.gates();
    await run.review();
    await run.goal();
  },
});
