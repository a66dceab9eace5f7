// The reference for the tool-server benchmarks: the protocol's own SDK
// client against server-everything over the standard streams. Prints two
// numbers: the median seconds of one connect (spawn, initialize,
// tools/list) over CONNECTS fresh clients, and the median seconds of one
// "echo" call over CALLS calls on one client.
// Usage: node sdk_reference.mjs NPM_DIR CONNECTS CALLS
const [npmDir, connects, calls] = process.argv.slice(2);
const sdk = `${npmDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(`${sdk}/index.js`);
const { StdioClientTransport } = await import(`${sdk}/stdio.js`);
const server = `${npmDir}/node_modules/@modelcontextprotocol/server-everything/dist/index.js`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const now = () => Number(process.hrtime.bigint()) / 1e9;

async function connect() {
  const client = new Client({ name: "bench", version: "0.1.0" });
  await client.connect(new StdioClientTransport({ command: "node", args: [server, "stdio"], stderr: "ignore" }));
  await client.listTools();
  return client;
}

const connectTimes = [];
for (let i = 0; i < Number(connects); i++) {
  const start = now();
  const client = await connect();
  connectTimes.push(now() - start);
  await client.close();
}

const client = await connect();
await client.callTool({ name: "echo", arguments: { message: "warm-up" } });
const callTimes = [];
for (let i = 0; i < Number(calls); i++) {
  const start = now();
  await client.callTool({ name: "echo", arguments: { message: "hello" } });
  callTimes.push(now() - start);
}
await client.close();
console.log(median(connectTimes), median(callTimes));
