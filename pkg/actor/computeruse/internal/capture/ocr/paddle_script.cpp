// The embedded recogniser's Node program, run with `node -e`.
namespace quillnest::computeruse::internal::capture::ocr {

// A const pointer at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to paddle.cpp. In the raw string, escapes such as '\n' reach Node
// unchanged, and the text must not contain the closing delimiter. Standard output carries the
// protocol, so a stray console.log in the script would be read as an answer. Requests are chained
// on one promise, because handle is asynchronous and two pictures could otherwise interleave and
// answer out of order. When standard input closes, the queued work finishes before the program
// exits.
extern const char* const kPaddleScript;
// Detection sides are rounded to multiples of 32: 1920 by 1080 scales by 0.5 to 960 by 540, and
// 540 becomes 544. Each box gains 10 pixels per side, so words up to about 20 pixels apart touch
// and merge if they overlap by more than half the lower height. A 300 by 30 box is recognised at
// 480 by 48; widths stay within 12 to 2048. In decoding, a blank resets the repeat check: classes
// 5, 5, 0, 5 give keys[4] twice. Class keys.length + 1 is the space, so dictionary order must
// match the model.
const char* const kPaddleScript = R"js(// The embedded text recogniser: PaddleOCR's detection and recognition
// models run through ONNX Runtime, spoken to in newline-delimited JSON on
// standard input and output. Its last three arguments are det.onnx,
// rec.onnx and dict.txt. It answers {"ready":true} (or {"error":...}) once
// the models are loaded, then one line per request {"id","width","height","rgba" (base64)}:
// {"id","boxes":[{"box":[x0,y0,x1,y1],"text","score"}]} or {"id","error"}.
'use strict';
const fs = require('fs');
const readline = require('readline');
const ort = require('onnxruntime-node');

const DET_SIDE = 960;     // the detection input's longer side
const BOX_WIDEN = 10;     // pixels added around each detected box
const REC_HEIGHT = 48;    // the recognition input's height
const THRESHOLD = 0.3;    // heat-map threshold of a text pixel
const MIN_BOX_SCORE = 0.5;
const MIN_SIDE = 3;
const REC_MAX_WIDTH = 2048;

const [detPath, recPath, dictPath] = process.argv.slice(-3);
let det, rec, keys;

function send(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

// Bilinear resize of an RGBA image into a planar float tensor, each
// channel through norm(value 0..255, channel).
function toTensor(rgba, w, h, x0, y0, cw, ch, ow, oh, norm) {
  const out = new Float32Array(3 * ow * oh);
  const sx = cw / ow, sy = ch / oh;
  for (let y = 0; y < oh; y++) {
    let fy = (y + 0.5) * sy - 0.5; if (fy < 0) fy = 0;
    const y1 = Math.min(Math.floor(fy), ch - 1), y2 = Math.min(y1 + 1, ch - 1), dy = fy - y1;
    for (let x = 0; x < ow; x++) {
      let fx = (x + 0.5) * sx - 0.5; if (fx < 0) fx = 0;
      const x1 = Math.min(Math.floor(fx), cw - 1), x2 = Math.min(x1 + 1, cw - 1), dx = fx - x1;
      const p11 = ((y0 + y1) * w + x0 + x1) * 4, p12 = ((y0 + y1) * w + x0 + x2) * 4;
      const p21 = ((y0 + y2) * w + x0 + x1) * 4, p22 = ((y0 + y2) * w + x0 + x2) * 4;
      for (let c = 0; c < 3; c++) {
        const v = (rgba[p11 + c] * (1 - dx) + rgba[p12 + c] * dx) * (1 - dy) +
                  (rgba[p21 + c] * (1 - dx) + rgba[p22 + c] * dx) * dy;
        out[c * ow * oh + y * ow + x] = norm(v, c);
      }
    }
  }
  return out;
}

const MEAN = [0.485, 0.456, 0.406], STD = [0.229, 0.224, 0.225];

// DB detection: text pixels above the threshold, grouped into connected
// regions whose mean score is high enough, as boxes in image pixels.
async function detect(rgba, w, h) {
  const scale = DET_SIDE / Math.max(w, h);
  const dw = Math.max(32, Math.round(w * scale / 32) * 32), dh = Math.max(32, Math.round(h * scale / 32) * 32);
  const input = toTensor(rgba, w, h, 0, 0, w, h, dw, dh, (v, c) => (v / 255 - MEAN[c]) / STD[c]);
  const out = await det.run({ [det.inputNames[0]]: new ort.Tensor('float32', input, [1, 3, dh, dw]) });
  const map = out[det.outputNames[0]].data;
  const seen = new Uint8Array(dw * dh);
  const boxes = [];
  const stack = [];
  for (let i = 0; i < dw * dh; i++) {
    if (seen[i] || map[i] <= THRESHOLD) continue;
    let minX = dw, minY = dh, maxX = -1, maxY = -1, sum = 0, n = 0;
    stack.push(i); seen[i] = 1;
    while (stack.length) {
      const p = stack.pop(), px = p % dw, py = (p - px) / dw;
      sum += map[p]; n++;
      if (px < minX) minX = px; if (px > maxX) maxX = px;
      if (py < minY) minY = py; if (py > maxY) maxY = py;
      for (const q of [p - 1, p + 1, p - dw, p + dw]) {
        if (q < 0 || q >= dw * dh || seen[q] || map[q] <= THRESHOLD) continue;
        if ((q === p - 1 && px === 0) || (q === p + 1 && px === dw - 1)) continue;
        seen[q] = 1; stack.push(q);
      }
    }
    if (maxX - minX + 1 < MIN_SIDE || maxY - minY + 1 < MIN_SIDE || sum / n < MIN_BOX_SCORE) continue;
    const rx = w / dw, ry = h / dh;
    boxes.push([
      Math.max(0, Math.floor(minX * rx) - BOX_WIDEN), Math.max(0, Math.floor(minY * ry) - BOX_WIDEN),
      Math.min(w, Math.ceil((maxX + 1) * rx) + BOX_WIDEN), Math.min(h, Math.ceil((maxY + 1) * ry) + BOX_WIDEN),
    ]);
  }
  return mergeLines(boxes).sort((a, b) => (Math.abs(a[1] - b[1]) < 10 ? a[0] - b[0] : a[1] - b[1]));
}

// Boxes of one line that touch once widened (the words of a line) become
// one box, so a line is recognised as a whole.
function mergeLines(boxes) {
  let merged = true;
  while (merged) {
    merged = false;
    for (let i = 0; i < boxes.length && !merged; i++) {
      for (let j = i + 1; j < boxes.length && !merged; j++) {
        const a = boxes[i], b = boxes[j];
        const overlapY = Math.min(a[3], b[3]) - Math.max(a[1], b[1]);
        const touchX = Math.min(a[2], b[2]) >= Math.max(a[0], b[0]);
        if (touchX && overlapY > 0.5 * Math.min(a[3] - a[1], b[3] - b[1])) {
          boxes[i] = [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[2], b[2]), Math.max(a[3], b[3])];
          boxes.splice(j, 1);
          merged = true;
        }
      }
    }
  }
  return boxes;
}

// CTC recognition of one box: greedy best path, blank (0) and repeats
// dropped; the classes are the dictionary's keys after the blank, then a
// space.
async function recognise(rgba, w, h, box) {
  const [x0, y0, x1, y1] = box;
  const cw = x1 - x0, ch = y1 - y0;
  const ow = Math.max(REC_HEIGHT / 4, Math.min(REC_MAX_WIDTH, Math.round(REC_HEIGHT * cw / ch)));
  const input = toTensor(rgba, w, h, x0, y0, cw, ch, ow, REC_HEIGHT, (v) => (v / 255 - 0.5) / 0.5);
  const out = await rec.run({ [rec.inputNames[0]]: new ort.Tensor('float32', input, [1, 3, REC_HEIGHT, ow]) });
  const t = out[rec.outputNames[0]];
  const [, steps, classes] = t.dims;
  let text = '', sum = 0, n = 0, last = -1;
  for (let s = 0; s < steps; s++) {
    let best = 0, p = -1;
    for (let c = 0; c < classes; c++) { const v = t.data[s * classes + c]; if (v > p) { p = v; best = c; } }
    if (best !== 0 && best !== last) {
      text += best <= keys.length ? keys[best - 1] : ' ';
      sum += p; n++;
    }
    last = best;
  }
  return { text: text.trim(), score: n ? sum / n : 0 };
}

async function handle(line) {
  let req;
  try { req = JSON.parse(line); } catch (e) { send({ id: 0, error: 'malformed request: ' + e.message }); return; }
  try {
    const rgba = Buffer.from(req.rgba, 'base64');
    const { width: w, height: h } = req;
    if (!(w > 0 && h > 0 && rgba.length >= 4 * w * h)) throw new Error('invalid pixel buffer');
    const boxes = [];
    for (const box of await detect(rgba, w, h)) {
      const r = await recognise(rgba, w, h, box);
      boxes.push({ box, text: r.text, score: r.score });
    }
    send({ id: req.id, boxes });
  } catch (e) {
    send({ id: req.id, error: String(e && e.message || e) });
  }
}

(async () => {
  try {
    keys = fs.readFileSync(dictPath, 'utf8').split('\n').map((k) => k.replace(/\r$/, ''));
    if (keys.length && keys[keys.length - 1] === '') keys.pop();
    const options = { executionProviders: ['cpu'] };
    det = await ort.InferenceSession.create(detPath, options);
    rec = await ort.InferenceSession.create(recPath, options);
  } catch (e) {
    send({ error: String(e && e.message || e) });
    process.exit(1);
  }
  send({ ready: true });
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let queue = Promise.resolve();
  rl.on('line', (line) => { queue = queue.then(() => handle(line)); });
  rl.on('close', () => { queue.then(() => process.exit(0)); });
})();
)js";

}  // namespace quillnest::computeruse::internal::capture::ocr
