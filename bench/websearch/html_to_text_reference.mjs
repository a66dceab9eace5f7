// The reference extractor of the page-text benchmark: npm's html-to-text
// converting the same page, timed in-process. Prints the median of its runs
// in milliseconds.
//
// Usage: node html_to_text_reference.mjs NPM_DIR PAGE_FILE RUNS
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const [npmDir, pageFile, runsText] = process.argv.slice(2);
const require = createRequire(path.join(npmDir, 'node_modules', 'index.js'));
const { convert } = require('html-to-text');
const page = fs.readFileSync(pageFile, 'utf8');
const runs = Number(runsText) || 5;
convert(page, { wordwrap: false });
const times = [];
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  convert(page, { wordwrap: false });
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(3));
