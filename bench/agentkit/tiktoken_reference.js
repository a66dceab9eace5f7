// Times the npm tiktoken package's cl100k_base on one text file, as the
// reference for the token benchmarks: prints the mean seconds per count and
// the token count. Usage: node tiktoken_reference.js NPM_DIR FILE ROUNDS
const [npmDir, file, rounds] = process.argv.slice(2);
const { get_encoding } = require(npmDir + "/node_modules/tiktoken");
const text = require("fs").readFileSync(file, "utf8");
const enc = get_encoding("cl100k_base");
let tokens = enc.encode_ordinary(text).length;  // warm-up
const n = Number(rounds);
const start = process.hrtime.bigint();
for (let i = 0; i < n; i++) tokens = enc.encode_ordinary(text).length;
const seconds = Number(process.hrtime.bigint() - start) / 1e9 / n;
console.log(seconds, tokens);
