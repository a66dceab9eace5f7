// Speech in the page: recording the microphone as 16 kHz mono WAV for the
// voice service's recognition, and playing what its synthesis returns.
// Every view that dictates or reads aloud goes through here, so recording,
// the WAV the service receives and the choice between the service and the
// browser's own speech are decided once.
//
// Which account serves is asked afresh for each use: an active account of
// a service provider is called through the gateway; no active account, or
// one whose provider is "web_speech", means the browser does the work.
import { CALLS, type Gateway } from '../gateway/api';
import type { Value } from '../gateway/tbc';

export type SpeechKind = 'stt' | 'tts';

// The rate the service and its providers expect of recordings.
export const RECORD_RATE = 16000;

// The WAV bytes of mono samples in [-1, 1]: a 44-byte RIFF header, then
// 16-bit little-endian PCM, each sample clipped.
export function encodeWav(samples: Float32Array, rate: number): Uint8Array {
  const out = new Uint8Array(44 + samples.length * 2);
  const v = new DataView(out.buffer);
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) out[at + i] = s.charCodeAt(i);
  };
  ascii(0, 'RIFF');
  v.setUint32(4, 36 + samples.length * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true); // PCM
  v.setUint16(22, 1, true); // mono
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, 'data');
  v.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]!));
    v.setInt16(44 + i * 2, s < 0 ? s * 0x8000 : s * 0x7fff, true);
  }
  return out;
}

// Samples taken at `from` Hz as `to` Hz, each output sample the mean of the
// input samples it covers (a plain low-pass that keeps speech intelligible).
export function resample(input: Float32Array, from: number, to: number): Float32Array {
  if (from === to || input.length === 0) return input;
  const n = Math.floor((input.length * to) / from);
  const out = new Float32Array(n);
  const step = from / to;
  for (let i = 0; i < n; i++) {
    const start = Math.floor(i * step);
    const end = Math.max(start + 1, Math.min(input.length, Math.floor((i + 1) * step)));
    let sum = 0;
    for (let j = start; j < end; j++) sum += input[j]!;
    out[i] = sum / (end - start);
  }
  return out;
}

// The recognised text of a recognition answer, white space around it
// removed.
export function recognizedText(v: unknown): string {
  const o = (v ?? {}) as Record<string, unknown>;
  return typeof o['Text'] === 'string' ? o['Text'].trim() : '';
}

// The active account of a kind and its provider, or null when none is
// active. Only the listing's own fields are read.
export async function activeAccount(
  gw: Gateway,
  kind: SpeechKind,
): Promise<{ id: string; provider: string } | null> {
  const o = ((await gw.call(CALLS.voiceListAccounts, { Kind: kind })) ?? {}) as Record<string, unknown>;
  const id = typeof o['ActiveId'] === 'string' ? o['ActiveId'] : '';
  if (!id) return null;
  const items = Array.isArray(o['Items']) ? (o['Items'] as Record<string, unknown>[]) : [];
  const a = items.find((x) => x && x['Id'] === id);
  return { id, provider: typeof a?.['Provider'] === 'string' ? a['Provider'] : '' };
}

// Whether the browser rather than the service does the work for an account.
export function runsInPage(a: { provider: string } | null): boolean {
  return a === null || a.provider === '' || a.provider === 'web_speech';
}

// One recording of the microphone. `stop` ends it and gives the WAV of
// what was heard; `cancel` ends it and drops it. Either releases the
// microphone. The recording ends by itself after `limitMs`, so a forgotten
// one does not listen on.
export interface Recording {
  stop(): Promise<Uint8Array>;
  cancel(): void;
}

export async function startRecording(limitMs = 60000): Promise<Recording> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  const ctx = new AudioContext();
  const source = ctx.createMediaStreamSource(stream);
  // A script processor hands the samples over on the page's thread; speech
  // recordings are short, so its cost does not matter here.
  const node = ctx.createScriptProcessor(4096, 1, 1);
  const chunks: Float32Array[] = [];
  let ended = false;
  node.onaudioprocess = (e) => {
    if (!ended) chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
  };
  source.connect(node);
  node.connect(ctx.destination);
  const end = () => {
    if (ended) return;
    ended = true;
    clearTimeout(timer);
    node.disconnect();
    source.disconnect();
    stream.getTracks().forEach((t) => t.stop());
    void ctx.close();
  };
  const timer = setTimeout(end, limitMs);
  return {
    async stop() {
      const rate = ctx.sampleRate;
      end();
      const all = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) {
        all.set(c, at);
        at += c.length;
      }
      return encodeWav(resample(all, rate, RECORD_RATE), RECORD_RATE);
    },
    cancel: end,
  };
}

// The browser's own recogniser, where it has one.
interface BrowserRecognition {
  lang: string;
  onresult: ((e: { results: ArrayLike<ArrayLike<{ transcript: string }>> }) => void) | null;
  onerror: ((e: { error: string }) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
}

export function browserRecognition(): BrowserRecognition | null {
  const w = window as unknown as Record<string, (new () => BrowserRecognition) | undefined>;
  const Ctor = w['SpeechRecognition'] ?? w['webkitSpeechRecognition'];
  return Ctor ? new Ctor() : null;
}

// Recognises a recording through the service with the active account (or
// the one named), with the hotwords given.
export async function recognize(
  gw: Gateway,
  wav: Uint8Array,
  opts: { accountId?: string; hotwords?: string[] } = {},
): Promise<string> {
  const payload: Record<string, Value> = { Audio: { AudioType: 3, Data: wav } };
  if (opts.accountId) payload['AccountId'] = opts.accountId;
  if (opts.hotwords?.length) payload['Hotwords'] = opts.hotwords;
  return recognizedText(await gw.call(CALLS.voiceRecognize, payload));
}

// The MIME type of a `VoiceAudio` answer, by its audio type.
export function mimeOfAudioType(t: unknown): string {
  switch (t) {
    case 3:
      return 'audio/wav';
    case 4:
      return 'audio/mpeg';
    case 6:
      return 'audio/mp4';
    default:
      return 'application/octet-stream';
  }
}

// The bytes and MIME type of a synthesis answer, or null when it carries no
// audio (an empty answer is a failure, not silence).
export function audioOf(v: unknown): { data: Uint8Array; mime: string } | null {
  const o = (v ?? {}) as Record<string, unknown>;
  const a = (o['Audio'] ?? {}) as Record<string, unknown>;
  const data = a['Data'];
  if (!(data instanceof Uint8Array) || data.length === 0) return null;
  return { data, mime: mimeOfAudioType(a['AudioType']) };
}

// Plays audio bytes and resolves when playback has started; the object URL
// is released when it ends or fails.
export async function playBytes(data: Uint8Array, mime: string): Promise<void> {
  const url = URL.createObjectURL(new Blob([data as BlobPart], { type: mime }));
  const player = new Audio(url);
  player.onended = () => URL.revokeObjectURL(url);
  await player.play().catch(() => URL.revokeObjectURL(url));
}

// Speaks text with the browser's own voice, where it has one; false when
// it has none.
export function speakInPage(text: string, lang: string): boolean {
  if (!window.speechSynthesis) return false;
  const u = new SpeechSynthesisUtterance(text);
  u.lang = lang;
  window.speechSynthesis.speak(u);
  return true;
}

// The hotwords a text area holds: one a line, white space around each
// removed, empty lines and repeats dropped, order kept.
export function hotwordsOfText(s: string): string[] {
  const seen = new Set<string>();
  for (const line of s.split('\n')) {
    const w = line.trim();
    if (w) seen.add(w);
  }
  return [...seen];
}

// The hotwords of a binding answer; anything that is not a text is left
// out.
export function hotwordsOf(v: unknown): string[] {
  const o = (v ?? {}) as Record<string, unknown>;
  const b = (o['Binding'] ?? {}) as Record<string, unknown>;
  const words = b['Hotwords'];
  return Array.isArray(words) ? words.filter((w): w is string => typeof w === 'string') : [];
}

// The hotwords bound to a project (agentId empty) or to one of its agents.
export async function loadHotwords(gw: Gateway, projectId: string, agentId: string): Promise<string[]> {
  return hotwordsOf(await gw.call(CALLS.voiceGetHotwords, { ProjectId: projectId, AgentId: agentId }));
}

// What a dictation to an agent is helped with: the agent's own hotwords,
// then its project's, each once. The service keeps the two lists apart, so
// the page joins them. Hotwords only help: an agent outside any project has
// none, and a list that cannot be read leaves the dictation without it
// rather than failing it.
export async function dictationHotwords(gw: Gateway, projectId: string, agentId: string): Promise<string[]> {
  if (!projectId) return [];
  const read = (id: string) => loadHotwords(gw, projectId, id).catch(() => [] as string[]);
  const [own, project] = await Promise.all([read(agentId), read('')]);
  return [...new Set([...own, ...project])];
}
