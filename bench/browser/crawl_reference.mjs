// The loopback site and the reference of the crawl benchmarks.
//
// node crawl_reference.mjs serve
//   Serves 200 linked pages at http://127.0.0.1:PORT/p0 ... /p199 (each
//   links to the next) and prints "PORT PID"; runs until killed.
// node crawl_reference.mjs measure PLAYWRIGHT_DIR CHROMIUM URL PAGES
//   In headless chromium driven by playwright-core, does what a crawl does
//   per page: navigate, evaluate the observation script, follow the link;
//   prints the seconds of the whole loop.
import http from "node:http";

const [mode, ...args] = process.argv.slice(2);
const pages = 200;

if (mode === "serve") {
  const server = http.createServer((req, res) => {
    const n = Number((req.url || "").replace(/^\/p/, ""));
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    const next = n + 1 < pages ? `<a href="/p${n + 1}">next</a>` : "";
    res.end(`<!doctype html><title>Page ${n}</title><h1>Page ${n}</h1><p>text</p>${next}`);
  });
  server.listen(0, "127.0.0.1", () => console.log(server.address().port, process.pid));
} else if (mode === "measure") {
  const [playwrightDir, chromiumPath, url, count] = args;
  const { chromium } = await import(`${playwrightDir}/index.mjs`);
  const observe = `(() => {
  const sel = 'a,button,input,select,textarea,summary,[role=button],[role=link],[onclick],[contenteditable=true],' +
              'h1,h2,h3,h4,h5,h6';
  const out = [];
  let n = 0;
  for (const el of document.querySelectorAll(sel)) {
    n++;
    const r = el.getBoundingClientRect();
    out.push({id: 'e' + n, tag: el.tagName.toLowerCase(), href: el.href || '', x: r.x, y: r.y, w: r.width, h: r.height});
  }
  return {url: location.href, title: document.title, elements: out};
})()`;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--disable-gpu", "--no-first-run"] });
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const start = process.hrtime.bigint();
  let next = url;
  for (let i = 0; i < Number(count) && next; i++) {
    await page.goto(next);
    const got = await page.evaluate(observe);
    const link = got.elements.find((e) => e.tag === "a" && e.href);
    next = link ? link.href : "";
  }
  console.log(Number(process.hrtime.bigint() - start) / 1e9);
  await browser.close();
}
