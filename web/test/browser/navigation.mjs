#!/usr/bin/env node
// Where things are, in a real browser against the real program and a real
// git repository that git knows no author for.
//
// Usage: navigation.mjs PROGRAM
//
// Mounts a repository holding the program's own folder and a file of the
// user's, then, in both languages, light and dark, at a desktop's and a
// phone's width: every view of the project opens in one click from its
// card in the workspace and from the board; the top bar's "Settings"
// groups the program's settings (tool servers, web search, voice, tunnels,
// the chat bridge) and "Models" keeps the providers, pools and prices. The
// git pane never offers the program's folder for staging; a commit asks
// for the author's name and e-mail, saves them in the repository's own
// settings and commits as that author; the next commit asks no more. Any
// console error, page error or dialog fails the run. A screenshot of each
// look goes to QN_WEB_ARTIFACTS (or the temporary folder).
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { check, gitFolder, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-navigation-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const LOOKS = [
  ['en', 'light', DESKTOP],
  ['zh-CN', 'dark', PHONE],
  ['en', 'dark', PHONE],
  ['zh-CN', 'light', DESKTOP],
];
const PROJECT = 'nav';
// The project's views, as its tabs offer them.
const VIEWS = [
  ['files', 'files.tab'],
  ['git', 'ws.git'],
  ['knowledge', 'kn.pane'],
  ['terminal', 'terminal.pane'],
  ['workflows', 'wf.tab'],
  ['schedules', 'sched.tab'],
];
// The program's settings, each a section of the settings view.
const SETTINGS = ['mcp', 'websearch', 'voice', 'tunnels', 'chatbridge'];
const AUTHOR = { name: '页面 User', email: 'page.user@example.org' };

class NavigationRun extends PageRun {
  constructor(program, fake, browser, shots, python) {
    super(program, fake, browser, shots, python, 'navigation');
    this.repo = path.join(program.folder, 'nav-project');
  }

  git(...args) {
    return execFileSync('git', ['-C', this.repo, ...args], { encoding: 'utf8' }).trim();
  }

  // git's answer for a key of the repository's own settings, "" when unset.
  localConfig(key) {
    try {
      return this.git('config', '--local', '--get', key);
    } catch {
      return '';
    }
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"][data-loaded="true"]');
    const guide = await p.$('.guide [data-action="guide-close"]');
    if (guide) await guide.click();
  }

  // A repository without an author in its settings (the first commit names
  // one on its command line only), the program's folder in it with a card,
  // and an untracked file of the user's.
  setUp() {
    gitFolder(this.repo, { 'a.txt': 'one\n' });
    fs.mkdirSync(path.join(this.repo, '.vadaduvaz', 'wiki'), { recursive: true });
    fs.writeFileSync(path.join(this.repo, '.vadaduvaz', 'wiki', 'card.md'), '# A card\n');
    fs.writeFileSync(path.join(this.repo, 'notes.txt'), 'the user\u2019s notes\n');
    check(this.localConfig('user.name') === '' && this.localConfig('user.email') === '', 'the repository names no author');
    this.project = this.call('workspace.mount', { Path: this.repo, Name: PROJECT });
  }

  // Each look: its language, its theme on the document, its width.
  async look(locale, theme, size) {
    const p = this.page;
    await p.setViewportSize(size);
    if ((await p.evaluate(() => document.documentElement.lang)) !== locale) await this.locale(locale);
    await p.evaluate((t) => {
      document.documentElement.dataset.theme = t;
    }, theme);
  }

  async topLink(route, ready) {
    const p = this.page;
    await p.click(`header nav a[href="${route}"]`);
    await p.waitForSelector(ready);
  }

  // The project's views from its card in the workspace and from the board,
  // each in one click.
  async projectViews() {
    console.log('a project opens on its views');
    const p = this.page;
    const id = this.project.ActorId;
    const card = `[data-view="workspace"] .card[data-project="${PROJECT}"]`;
    const board = `[data-view="board"] .board-projects [data-project="${PROJECT}"]`;
    for (const [locale, theme, size] of LOOKS) {
      const look = `${locale}, ${theme}, ${size.width} px`;
      await this.look(locale, theme, size);
      await this.topLink('/projects', `${card} .project-links`);
      const links = await p.$$eval(`${card} .project-links a[data-pane-link]`, (es) =>
        es.map((e) => [e.getAttribute('data-pane-link'), e.textContent, e.getAttribute('href')]),
      );
      for (const [pane, label] of VIEWS) {
        const link = links.find(([x]) => x === pane);
        check(
          link && link[1] === text(locale, label) && link[2] === `/projects/${encodeURIComponent(id)}/${pane}`,
          `${look}: the workspace's card links to the project's ${pane} (${JSON.stringify(link)})`,
        );
      }
      await this.fits(`${look}: the workspace fits`);
      await this.shot(`workspace-${locale}-${theme}-${size.width}`);
      for (const [pane] of VIEWS) {
        await this.topLink('/projects', `${card} .project-links`);
        await p.click(`${card} a[data-pane-link="${pane}"]`);
        await p.waitForSelector(`.project[data-project-id="${id}"][data-pane="${pane}"]`);
        check(true, `${look}: one click on the card opens the project's ${pane}`);
      }
      await this.shot(`project-${locale}-${theme}-${size.width}`);
      await this.topLink('/', `${board} .project-links`);
      check((await p.textContent(`${board} strong`)) === PROJECT, `${look}: the board lists the project`);
      await this.fits(`${look}: the board fits`);
      await this.shot(`board-${locale}-${theme}-${size.width}`);
      await p.click(`${board} a[data-pane-link="knowledge"]`);
      await p.waitForSelector(`.project[data-project-id="${id}"][data-pane="knowledge"]`);
      check(true, `${look}: one click on the board opens the project's knowledge`);
    }
  }

  // "Settings" holds the program's settings and no provider; "Models" the
  // providers, pools and prices and no other setting.
  async settingsAndModels() {
    console.log('settings and models');
    const p = this.page;
    const sections = () => p.$$eval('main [data-section]', (es) => es.map((e) => e.getAttribute('data-section')));
    for (const [locale, theme, size] of LOOKS) {
      const look = `${locale}, ${theme}, ${size.width} px`;
      await this.look(locale, theme, size);
      const nav = await p.$$eval('header nav a', (es) => es.map((e) => [e.getAttribute('href'), e.textContent]));
      const named = (href) => nav.find(([h]) => h === href)?.[1];
      check(named('/settings') === text(locale, 'nav.settings') && named('/models') === text(locale, 'nav.models'),
        `${look}: the top bar offers Settings and Models (${JSON.stringify(nav.slice(-2))})`);
      await this.topLink('/settings', '[data-view="settings"] [data-section="mcp"]');
      await p.waitForSelector('[data-view="settings"] .language-servers');
      const inSettings = await sections();
      check(SETTINGS.every((s) => inSettings.includes(s)) && !inSettings.includes('prices'),
        `${look}: Settings groups the program's settings (${inSettings})`);
      check((await p.$('main [data-action="new-provider"], main .providers, main .pools')) === null, `${look}: Settings holds no provider or pool`);
      check((await p.textContent('[data-view="settings"] > h2')) === text(locale, 'settings.title'), `${look}: the view is named Settings`);
      await this.fits(`${look}: Settings fits`);
      await this.shot(`settings-${locale}-${theme}-${size.width}`);
      await p.click('[data-view="settings"] a[data-link="models"]');
      await p.waitForSelector('[data-view="models"] [data-section="prices"]');
      check(true, `${look}: Settings points to Models`);
      await this.topLink('/models', '[data-view="models"] [data-action="new-provider"]');
      await p.waitForSelector('[data-view="models"] .pools');
      const inModels = await sections();
      check(inModels.includes('prices') && !SETTINGS.some((s) => inModels.includes(s)) && !(await p.$('main .language-servers')),
        `${look}: Models keeps the providers, pools and prices only (${inModels})`);
      await this.fits(`${look}: Models fits`);
      await this.shot(`models-${locale}-${theme}-${size.width}`);
    }
  }

  file(group, name) {
    return `[data-view="git"] [data-group="${group}"] li[data-file="${name}"]`;
  }

  async gitPane() {
    const p = this.page;
    await this.topLink('/projects', `[data-view="workspace"] .card[data-project="${PROJECT}"] .project-links`);
    await p.click(`[data-view="workspace"] .card[data-project="${PROJECT}"] a[data-pane-link="git"]`);
    await p.waitForSelector('[data-view="git"][data-loaded="true"] .branch');
  }

  // The program's folder is untracked for git, yet never offered.
  async metadataFolder() {
    console.log('the program\'s folder is not offered for staging');
    const p = this.page;
    check(this.git('status', '--porcelain').includes('?? .vadaduvaz/'), 'git itself lists the program\'s folder as untracked');
    for (const [locale, theme, size] of LOOKS) {
      const look = `${locale}, ${theme}, ${size.width} px`;
      await this.look(locale, theme, size);
      await this.gitPane();
      await p.waitForSelector(this.file('untracked', 'notes.txt'));
      const listed = await p.$$eval('[data-view="git"] li[data-file]', (es) => es.map((e) => e.getAttribute('data-file')));
      check(!listed.some((f) => f.startsWith('.vadaduvaz')), `${look}: the program's folder is not listed (${listed})`);
      check(await p.isVisible(`${this.file('untracked', 'notes.txt')} [data-action="stage"]`), `${look}: the user's file is offered`);
      check((await p.textContent('.git-changes h3')) === text(locale, 'git.changes', { n: 1 }), `${look}: the count leaves the folder out`);
      await this.fits(`${look}: the git pane fits`);
      await this.shot(`git-${locale}-${theme}-${size.width}`);
    }
  }

  // A commit without a known author asks for one, saves it in the
  // repository and commits as that author; the next one asks no more.
  async commitAsksOnce() {
    console.log('a commit asks for the author once');
    const p = this.page;
    const [locale, theme, size] = LOOKS[1];
    const look = `${locale}, ${theme}, ${size.width} px`;
    await this.look(locale, theme, size);
    await this.gitPane();
    const commits = () => Number(this.git('rev-list', '--count', 'HEAD'));
    // Whether the identity form ever showed, watched from now on.
    await p.evaluate(() => {
      window.qnAsked = 0;
      new MutationObserver(() => {
        if (document.querySelector('[data-form="git-identity"]')) window.qnAsked += 1;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await p.click(`${this.file('untracked', 'notes.txt')} [data-action="stage"]`);
    await p.waitForSelector(this.file('staged', 'notes.txt'));
    await p.fill('[data-form="commit"] textarea[name="message"]', 'Keep the notes');
    await p.click('[data-form="commit"] [data-action="commit"]');
    const form = '[data-form="git-identity"]';
    await p.waitForSelector(form);
    check(commits() === 1, 'nothing is committed while the author is asked for');
    check((await p.textContent(`${form} legend`)) === text(locale, 'git.identityTitle'), `${look}: the form says what it asks`);
    check((await p.$('[data-view="git"] .notice')) === null, `${look}: asked before any failure`);
    check(await p.isDisabled('[data-form="commit"] [data-action="commit"]'), `${look}: no commit until a name and an e-mail are given`);
    await p.fill(`${form} input[name="identity-name"]`, AUTHOR.name);
    await p.fill(`${form} input[name="identity-email"]`, 'not an address');
    check(await p.isDisabled('[data-form="commit"] [data-action="commit"]'), `${look}: an e-mail that is no address is not taken`);
    await p.fill(`${form} input[name="identity-email"]`, AUTHOR.email);
    check((await p.textContent('[data-form="commit"] [data-action="commit"]')) === text(locale, 'git.identitySaveCommit'),
      `${look}: the button says it saves and commits`);
    await this.fits(`${look}: the form fits`);
    await this.shot(`identity-${locale}-${theme}-${size.width}`);
    await p.click('[data-form="commit"] [data-action="commit"]');
    await p.waitForSelector('[data-view="git"] [data-done="commit"]');
    check(commits() === 2 && this.git('log', '-1', '--format=%s') === 'Keep the notes', 'the commit is made');
    const author = this.git('log', '-1', '--format=%an <%ae>');
    check(author === `${AUTHOR.name} <${AUTHOR.email}>`, `as the author given (${author})`);
    check(this.localConfig('user.name') === AUTHOR.name && this.localConfig('user.email') === AUTHOR.email,
      'the author is saved in the repository\'s own settings');
    check((await p.$(form)) === null, `${look}: the form is gone`);
    await this.shot(`committed-${locale}-${theme}-${size.width}`);

    await this.look('en', 'light', DESKTOP);
    fs.writeFileSync(path.join(this.repo, 'a.txt'), 'two\n');
    await p.waitForSelector(this.file('unstaged', 'a.txt'));
    await p.click(`${this.file('unstaged', 'a.txt')} [data-action="stage"]`);
    await p.waitForSelector(this.file('staged', 'a.txt'));
    const asked = await p.evaluate(() => window.qnAsked);
    await p.fill('[data-form="commit"] textarea[name="message"]', 'Change a');
    await p.click('[data-form="commit"] [data-action="commit"]');
    await p.waitForSelector('[data-view="git"] [data-done="commit"]');
    check(commits() === 3 && this.git('log', '-1', '--format=%an') === AUTHOR.name, 'the next commit is made as the saved author');
    check((await p.evaluate(() => window.qnAsked)) === asked && (await p.$(form)) === null, 'without asking again');
  }
}

process.exitCode = await walkThePage({
  name: 'navigation',
  adminPassword: ADMIN_PASSWORD,
  makeRun: (program, fake, browser, shots, python) => new NavigationRun(program, fake, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    run.setUp();
    await run.projectViews();
    await run.settingsAndModels();
    await run.metadataFolder();
    await run.commitAsksOnce();
  },
});
