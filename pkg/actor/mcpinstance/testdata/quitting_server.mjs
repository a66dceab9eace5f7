// A minimal tool server over the standard streams with one tool, "quit",
// which ends the process without answering: a session lost by itself.
// With a file path as its argument it first waits for that file to exist
// before answering initialize (a connect held in flight), and writes
// "<path>.closed" when its input ends (its session was closed).
import { existsSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const gate = process.argv[2];
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const rl = createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  const m = JSON.parse(line);
  if (m.method === "initialize") {
    while (gate && !existsSync(gate)) await new Promise((r) => setTimeout(r, 20));
    send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "quitting", version: "1" } } });
  } else if (m.method === "tools/list") {
    send({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "quit", inputSchema: { type: "object" } }] } });
  } else if (m.method === "tools/call") {
    process.exit(1);
  }
});
rl.on("close", () => {
  if (gate) writeFileSync(gate + ".closed", "");
  process.exit(0);
});
