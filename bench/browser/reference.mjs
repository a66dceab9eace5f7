// The loopback page and the reference of the browser benchmarks.
//
// node reference.mjs serve
//   Serves a page of 2,000 elements an agent can act on at
//   http://127.0.0.1:PORT/ and prints "PORT PID"; runs until killed.
// node reference.mjs measure PLAYWRIGHT_DIR CHROMIUM URL ROUNDS
//   In headless chromium driven by playwright-core, opens URL and times
//   ROUNDS observations as the window operator makes them (its page script,
//   then a PNG screenshot); prints the median seconds.
import http from "node:http";

const [mode, ...args] = process.argv.slice(2);

if (mode === "serve") {
  const rows = [];
  for (let i = 0; i < 500; i++) {
    rows.push(`<li><a href="/item/${i}">item ${i}</a> <button>act ${i}</button> <input name="f${i}" value="v${i}"> <select><option>o${i}</option></select></li>`);
  }
  const page = `<!doctype html><title>Two thousand</title><ul>${rows.join("")}</ul>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page);
  });
  server.listen(0, "127.0.0.1", () => console.log(server.address().port, process.pid));
} else if (mode === "measure") {
  const [playwrightDir, chromiumPath, url, rounds] = args;
  const { chromium } = await import(`${playwrightDir}/index.mjs`);
  // The window operator's observation script, as it runs in the page.
  const observe = `(() => {
  const sel = 'a,button,input,select,textarea,summary,[role=button],[role=link],[onclick],[contenteditable=true]';
  const out = [];
  let n = 0;
  for (const el of document.querySelectorAll(sel)) {
    n++;
    const id = 'e' + n;
    el.setAttribute('data-qn-id', id);
    const r = el.getBoundingClientRect();
    out.push({id, tag: el.tagName.toLowerCase(), selector: '[data-qn-id="' + id + '"]',
              text: (el.innerText || el.value || el.getAttribute('aria-label') || '').trim().slice(0, 200),
              type: el.getAttribute('type') || '', href: el.href || '',
              x: r.x, y: r.y, w: r.width, h: r.height});
  }
  return {url: location.href, title: document.title, elements: out};
})()`;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--disable-gpu", "--no-first-run"] });
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  await page.goto(url);
  const once = async () => {
    const got = await page.evaluate(observe);
    await page.screenshot({ type: "png" });
    return got.elements.length;
  };
  await once();  // warm-up
  const times = [];
  let elements = 0;
  for (let i = 0; i < Number(rounds); i++) {
    const start = process.hrtime.bigint();
    elements = await once();
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  await browser.close();
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)], elements);
}
