// Runs a server command as a child and, on SIGUSR1, kills it (as a crash
// would) and starts it again on the same port, for tests of a client whose
// server restarts under it. Writes its own pid to the file named first;
// after each restart, once the new child accepts connections on $PORT,
// writes the number of restarts to that file's name plus ".restarts".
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

process.on("SIGUSR1", () => {
  const old = child;
  old.once("exit", async () => {
    start();
    while (!(await accepting())) await new Promise((r) => setTimeout(r, 20));
    restarts += 1;
    fs.writeFileSync(pidFile + ".restarts", String(restarts));
  });
  old.kill("SIGKILL");
});
process.on("SIGTERM", () => {
  if (child) child.kill("SIGKILL");
  process.exit(0);
});

fs.writeFileSync(pidFile, String(process.pid));
start();
