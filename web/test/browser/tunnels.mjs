#!/usr/bin/env node
// The Tunnels section of Settings in a real browser against the real
// program and a loopback relay with an echo server behind it.
//
// Usage: tunnels.mjs PROGRAM   (QN_FRP_RELAY names the loopback relay program)
//
// Settings, "Tunnels": no tunnel at first; in the dialog, "Detect relay"
// with a wrong token says why it failed, and with the right one that the
// relay needs no legacy mode; a tunnel with one tcp proxy to the echo
// server is saved, shows running and connected with its remote address,
// and bytes sent to that address come back from the echo server; the token
// is nowhere in the page. It is stopped, then removed after a
// confirmation. In both languages and at a phone's width; any console
// error, page error or dialog fails the run. Screenshots go to
// QN_WEB_ARTIFACTS (or the temporary folder).
import { spawn } from 'node:child_process';
import net from 'node:net';
import readline from 'node:readline';
import { check, freePort, PageRun, text, walkThePage } from './harness.mjs';

const ADMIN_PASSWORD = 'web-tunnels-admin-pw';
const DESKTOP = { width: 1200, height: 800 };
const PHONE = { width: 390, height: 844 };
const TOKEN = 'relay-token-2718';
const NAME = 'Loopback relay';
const SECTION = '[data-section="tunnels"]';
const CARD = `${SECTION} .tunnel[data-name="${NAME}"]`;
const FORM = `${SECTION} [data-form="tunnel"]`;

// The loopback relay program: its first line names the relay's and the
// echo server's ports; closing its input ends it.
async function startRelay() {
  const program = process.env.QN_FRP_RELAY;
  if (!program) throw new Error('QN_FRP_RELAY is not set');
  const proc = spawn(program, [TOKEN], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    rl.once('line', (l) => {
      rl.close();
      resolve(l);
    });
    proc.once('exit', (code) => reject(new Error(`the relay program ended (${code})`)));
  });
  const ports = JSON.parse(line);
  return { ...ports, stop: () => proc.stdin.end() };
}

// Sends a line to the port and resolves with what comes back.
function echoThrough(port, line) {
  return new Promise((resolve, reject) => {
    let got = '';
    const s = net.connect(port, '127.0.0.1', () => s.write(line));
    s.setTimeout(10000, () => {
      s.destroy();
      reject(new Error(`no answer through port ${port}`));
    });
    s.on('data', (d) => {
      got += d.toString();
      if (got.length >= line.length) {
        s.destroy();
        resolve(got);
      }
    });
    s.on('error', reject);
  });
}

class TunnelsRun extends PageRun {
  constructor(program, browser, shots, python) {
    super(program, null, browser, shots, python, 'tunnels');
  }

  async signIn() {
    const p = this.page;
    await this.signInAsAdmin(ADMIN_PASSWORD);
    await p.waitForSelector('[data-view="board"]');
    const close = await p.$('.guide [data-action="guide-close"]');
    if (close) await close.click();
    await this.locale('en');
  }

  async noSecret(when) {
    const html = await this.page.evaluate(() => {
      const values = [...document.querySelectorAll('input, textarea')].map((e) => e.value);
      return document.documentElement.outerHTML + values.join('\n');
    });
    check(!html.includes(TOKEN), `${when}, the token is nowhere in the page`);
  }

  async create(relay) {
    console.log('Settings: a tunnel through the loopback relay');
    const p = this.page;
    await p.click('a[href="/settings"]');
    await p.waitForSelector(`${SECTION}[data-loaded="true"]`);
    const title = await p.textContent(`${SECTION} h2`);
    check(title === text('en', 'tunnels.title'), `Settings shows tunnels (${title})`);
    const empty = await p.textContent('[data-empty="tunnels"]');
    check(empty === text('en', 'tunnels.none'), `with no tunnel it says so (${empty})`);
    const gateway = Number(await p.getAttribute(`${SECTION} .tunnel-gateway`, 'data-gateway-port'));
    check(gateway === this.program.port, `the gateway port is shown (${gateway})`);

    await p.click(`${SECTION} [data-action="new-tunnel"]`);
    await p.click(`${FORM} [data-action="save-tunnel"]`);
    const said = await p.textContent(`${FORM} .notice-text`);
    check(said === text('en', 'tunnels.problemName'), `a missing name is said at once (${said})`);
    await p.fill(`${FORM} input[name="name"]`, NAME);
    await p.fill(`${FORM} input[name="serverAddr"]`, `127.0.0.1:${relay.relay}`);

    console.log('Detect relay');
    await p.fill(`${FORM} input[name="token"]`, 'not-the-token');
    await p.click(`${FORM} [data-action="detect-relay"]`);
    await p.waitForSelector(`${FORM} [data-detected="error"]`);
    const refused = await p.textContent(`${FORM} [data-detected="error"] .notice-text`);
    check(refused === text('en', 'tunnels.err.login'), `a wrong token is said as a sentence (${refused})`);
    await p.fill(`${FORM} input[name="token"]`, TOKEN);
    await p.click(`${FORM} [data-action="detect-relay"]`);
    await p.waitForSelector(`${FORM} [data-detected="current"]`);
    check(!(await p.isChecked(`${FORM} input[name="legacy"]`)), 'the relay needs no legacy mode, and the switch stays off');

    this.remote = await freePort();
    const row = `${FORM} [data-proxy-row="0"]`;
    await p.fill(`${row} input[name="proxyName"]`, 'echo');
    await p.selectOption(`${row} select[name="proxyKind"]`, 'tcp');
    await p.fill(`${row} input[name="localIP"]`, '127.0.0.1');
    await p.fill(`${row} input[name="localPort"]`, String(relay.echo));
    await p.fill(`${row} input[name="remotePort"]`, String(this.remote));
    await p.click(`${FORM} [data-action="save-tunnel"]`);
    await p.waitForSelector(FORM, { state: 'detached' });

    // The remote port was free a moment ago; on a busy machine another
    // program may bind it before the relay does, which then refuses the
    // proxy with "Address already in use". That is the relay's right answer,
    // not the page's fault: the tunnel is edited to another port.
    const running = `${CARD}[data-state="connected"] [data-proxy="echo"][data-phase="running"] .tunnel-remote`;
    const turnedAway = `${CARD} [data-proxy="echo"][data-phase="start error"]`;
    for (let tries = 1; ; tries++) {
      await p.waitForSelector(`${running}, ${turnedAway}`);
      if (await p.$(running)) break;
      const why = await p.textContent(turnedAway);
      if (!why.includes('Address already in use') || tries === 3) {
        throw new Error(`the relay refused the proxy: ${why}`);
      }
      console.log(`  remote port ${this.remote} was taken meanwhile; trying another`);
      this.remote = await freePort();
      await p.click(`${CARD} [data-action="edit-tunnel"]`);
      await p.fill(`${CARD} [data-form="tunnel"] [data-proxy-row="0"] input[name="remotePort"]`, String(this.remote));
      await p.click(`${CARD} [data-form="tunnel"] [data-action="save-tunnel"]`);
      await p.waitForSelector(`${CARD} [data-form="tunnel"]`, { state: 'detached' });
    }
    const remote = await p.textContent(`${CARD} [data-proxy="echo"] .tunnel-remote`);
    check(remote.endsWith(`:${this.remote}`), `the proxy shows its remote address (${remote})`);
    const version = await p.textContent(`${CARD} .tunnel-version`);
    check(version === 'v0.67.0', `the client version is shown (${version})`);
    const back = await echoThrough(this.remote, 'through the relay\n');
    check(back === 'through the relay\n', 'bytes sent to the remote port come back from the echo server');
    await this.noSecret('after saving');

    await p.click(`${CARD} [data-action="edit-tunnel"]`);
    const token = await p.$eval(`${CARD} [data-form="tunnel"] input[name="token"]`, (e) => ({ value: e.value, type: e.type, placeholder: e.placeholder }));
    check(token.value === '' && token.type === 'password' && token.placeholder === text('en', 'tunnels.tokenKept'),
      `editing, the token field is empty (${JSON.stringify(token)})`);
    await p.click(`${CARD} [data-form="tunnel"] button[type="button"]:not([data-action])`);
    await p.waitForSelector(`${CARD} [data-form="tunnel"]`, { state: 'detached' });

    for (const [l, size] of [['zh-CN', PHONE], ['en', PHONE], ['zh-CN', DESKTOP], ['en', DESKTOP]]) {
      await p.setViewportSize(size);
      await this.locale(l);
      const state = await p.textContent(`${CARD} .tunnel-state`);
      check(state === text(l, 'tunnels.state.connected'), `${l}: the state reads in the language (${state})`);
      const phase = await p.textContent(`${CARD} [data-proxy="echo"] .tunnel-phase`);
      check(phase === text(l, 'tunnels.phase.running'), `${l}: the phase reads in the language (${phase})`);
      await this.fits(`${l}: the section fits ${size.width} px`);
      await this.shot(`running-${l}-${size.width}`);
    }
    await p.click(`${SECTION} [data-action="new-tunnel"]`);
    await p.check(`${FORM} input[name="web"]`);
    await p.selectOption(`${FORM} select[name="webMode"]`, 'https');
    for (const size of [PHONE, DESKTOP]) {
      await p.setViewportSize(size);
      await this.fits(`the dialog fits ${size.width} px`);
      await this.shot(`dialog-${size.width}`);
    }
    await p.click(`${FORM} button[type="button"]:not([data-action])`);
    await p.waitForSelector(FORM, { state: 'detached' });
  }

  async stopAndRemove() {
    console.log('stopped, then removed');
    const p = this.page;
    await p.click(`${CARD} [data-action="stop-tunnel"]`);
    await p.waitForSelector(`${CARD}[data-state="stopped"] [data-action="start-tunnel"]`);
    const state = await p.textContent(`${CARD} .tunnel-state`);
    check(state === text('en', 'tunnels.state.stopped'), `the stopped tunnel says so (${state})`);
    const refused = await echoThrough(this.remote, 'x').then(
      () => false,
      () => true,
    );
    check(refused, 'the remote port no longer reaches the echo server');
    await this.shot('stopped');
    await p.click(`${CARD} [data-action="remove-tunnel"]`);
    await p.click(`${CARD} [data-confirm="yes"]`);
    await p.waitForSelector(CARD, { state: 'detached' });
    await p.waitForSelector('[data-empty="tunnels"]');
    check(true, 'after the confirmation the tunnel is gone');
  }
}

const relay = await startRelay();
process.exitCode = await walkThePage({
  name: 'tunnels',
  adminPassword: ADMIN_PASSWORD,
  fakeProvider: null,
  makeRun: (program, fake, browser, shots, python) => new TunnelsRun(program, browser, shots, python),
  steps: async (run) => {
    await run.open();
    await run.signIn();
    await run.create(relay);
    await run.stopAndRemove();
  },
});
relay.stop();
