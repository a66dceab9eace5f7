// A small SSH server for password logins: user "tester" with the password
// "pass word"; every exec request answers "ran: <command>" and exits 0.
// Usage: node ssh2_server.js <port> <host key file>
'use strict';
const fs = require('fs');
const { Server } = require('ssh2');

const [port, keyPath] = process.argv.slice(2);
new Server({ hostKeys: [fs.readFileSync(keyPath)] }, (client) => {
  client
    .on('authentication', (ctx) => {
      if (ctx.method === 'password' && ctx.username === 'tester' && ctx.password === 'pass word') {
        ctx.accept();
        return;
      }
      ctx.reject(['password']);
    })
    .on('ready', () => {
      client.on('session', (accept) => {
        const session = accept();
        session.on('exec', (acceptExec, reject, info) => {
          const stream = acceptExec();
          stream.write('ran: ' + info.command + '\n');
          stream.exit(0);
          stream.end();
        });
      });
    })
    .on('error', () => {});
}).listen(Number(port), '127.0.0.1');
