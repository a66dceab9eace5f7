// Runs a server command as a child and, on SIGUSR1, kills it (as a crash
// would) and starts it again on the same port, for tests of a client whose
// server restarts under it. Writes its own pid to the file named first;
// after each restart, once the new child accepts connections on $PORT,
// writes the number of restarts to that file's name plus ".restarts".
// On SIGUSR2 it kills the child and starts none until the next SIGUSR1,
// writing the number of such stops to the file's name plus ".stops" once
// the child is gone.
//
//   node restarting.cjs PIDFILE -- COMMAND [ARG...]
const { spawn } = require("child_process");
const fs = require("fs");
const net = require("net");

const pidFile = process.argv[2];
const command = process.argv.slice(process.argv.indexOf("--") + 1);
let child = null;
let restarts = 0;

const start = () => {
  child = spawn(command[0], command.slice(1), { stdio: "inherit" });
};

const accepting = () =>
  new Promise((resolve) => {
    const s = net.connect(Number(process.env.PORT), "127.0.0.1");
    s.on("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.on("error", () => resolve(false));
  });

let stops = 0;

const startAccepting = async () => {
  start();
  while (!(await accepting())) await new Promise((r) => setTimeout(r, 20));
  restarts += 1;
  fs.writeFileSync(pidFile + ".restarts", String(restarts));
};

process.on("SIGUSR1", () => {
  const old = child;
  if (!old) return void startAccepting();
  old.once("exit", startAccepting);
  old.kill("SIGKILL");
});
process.on("SIGUSR2", () => {
  const old = child;
  if (!old) return;
  child = null;
  old.once("exit", () => {
    stops += 1;
    fs.writeFileSync(pidFile + ".stops", String(stops));
  });
  old.kill("SIGKILL");
});
process.on("SIGTERM", () => {
  if (child) child.kill("SIGKILL");
  process.exit(0);
});

fs.writeFileSync(pidFile, String(process.pid));
// Alive while no child is, between a stop and the next start.
setInterval(() => {}, 1 << 30);
start();
