#!/usr/bin/env node
// The reference client of the hover benchmark: a plain script on clangd's
// standard streams, with no service between. It opens FILE (under ROOT),
// waits for the first diagnostics, then asks N hovers at LINE:CHARACTER one
// after the other and prints the median round trip in microseconds.
//
// Usage: direct_hover.mjs CLANGD ROOT FILE LINE CHARACTER N
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const [clangd, root, file, line, character, n] = process.argv.slice(2);
const child = spawn(clangd, ['--background-index', '--clang-tidy'], { stdio: ['pipe', 'pipe', 'ignore'] });
let buf = Buffer.alloc(0);
const waiting = new Map();
let diagnosed;
const firstDiagnostics = new Promise((r) => (diagnosed = r));
child.stdout.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  for (;;) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const m = /Content-Length: (\d+)/.exec(buf.subarray(0, end).toString());
    const len = Number(m[1]);
    if (buf.length < end + 4 + len) return;
    const msg = JSON.parse(buf.subarray(end + 4, end + 4 + len).toString());
    buf = buf.subarray(end + 4 + len);
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    } else if (msg.method === 'textDocument/publishDiagnostics') {
      diagnosed();
    }
  }
});
let next = 0;
const send = (obj) => {
  const body = Buffer.from(JSON.stringify(obj));
  child.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
  child.stdin.write(body);
};
const request = (method, params) =>
  new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, resolve);
    send({ jsonrpc: '2.0', id, method, params });
  });

const rootUri = 'file://' + root;
const uri = 'file://' + file;
await request('initialize', { processId: null, rootUri, capabilities: {}, workspaceFolders: [{ uri: rootUri, name: '' }] });
send({ jsonrpc: '2.0', method: 'initialized', params: {} });
send({ jsonrpc: '2.0', method: 'textDocument/didOpen', params: { textDocument: { uri, languageId: 'cpp', version: 1, text: fs.readFileSync(file, 'utf8') } } });
await firstDiagnostics;
const times = [];
for (let i = 0; i < Number(n); i++) {
  const t0 = process.hrtime.bigint();
  await request('textDocument/hover', { textDocument: { uri }, position: { line: Number(line), character: Number(character) } });
  times.push(Number(process.hrtime.bigint() - t0) / 1000);
}
times.sort((a, b) => a - b);
process.stdout.write(String(times[Math.floor(times.length / 2)]));
await request('shutdown', null);
send({ jsonrpc: '2.0', method: 'exit', params: null });
child.stdin.end();
