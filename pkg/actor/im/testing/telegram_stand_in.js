// telegram-test-api on loopback as the chat bridge's tests and benchmark
// meet it: `node telegram_stand_in.js PORT [HOLD_MS]`. With HOLD_MS, a
// bot's getUpdates is held until a message for that bot is waiting or
// HOLD_MS have passed, as the real service holds a long poll; without it
// every poll answers at once. GET /__polls/TOKEN answers how many polls
// that bot has made. Prints "listening" once it accepts connections;
// SIGTERM stops it.
'use strict';
const http = require('node:http');
const TelegramServer = require('telegram-test-api');

const port = Number(process.argv[2]);
const holdMs = Number(process.argv[3] || 0);
const server = new TelegramServer({ port, host: '127.0.0.1', storeTimeout: 600 });
const poll = /^\/bot([^/]+)\/getUpdates(?:\?.*)?$/;
const counted = /^\/__polls\/([^/?]+)$/;
const polls = new Map();

function waiting(token) {
  return server.storage.userMessages.some((u) => u.botToken === token && !u.isRead);
}

const front = http.createServer((req, res) => {
  const asked = counted.exec(req.url);
  if (asked) {
    res.setHeader('Content-Type', 'application/json');
    return res.end(JSON.stringify({ count: polls.get(decodeURIComponent(asked[1])) ?? 0 }));
  }
  const m = poll.exec(req.url);
  if (m) polls.set(decodeURIComponent(m[1]), (polls.get(decodeURIComponent(m[1])) ?? 0) + 1);
  if (!m || holdMs <= 0) return server.webServer(req, res);
  const token = decodeURIComponent(m[1]);
  const until = Date.now() + holdMs;
  let gone = false;
  res.once('close', () => (gone = true));
  const look = () => {
    if (gone) return;
    if (waiting(token) || Date.now() >= until) return server.webServer(req, res);
    setTimeout(look, 25);
  };
  look();
});
front.keepAliveTimeout = 120000;
front.listen(port, '127.0.0.1', () => console.log('listening'));
process.on('SIGTERM', () => front.close(() => process.exit(0)));
process.on('SIGINT', () => front.close(() => process.exit(0)));
