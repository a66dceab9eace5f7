// The speech accounts as the Voice section holds them, and the requests its
// form sends. Recognition ("stt") and synthesis ("tts") accounts are listed
// apart, each kind with at most one active account. The key is write-only:
// the service never returns it, a form starts with it empty, and an edit
// that leaves it empty keeps the stored one (an empty key is not sent).
import type { Value } from '../../gateway/tbc';

export type VoiceKind = 'stt' | 'tts';

export interface VoiceAccount {
  Id: string;
  Kind: VoiceKind;
  Name: string;
  Provider: string;
  HasApiKey: boolean;
  Model: string;
  Voice: string;
  Language: string;
  BaseUrl: string;
  Proxy: string;
}

export interface VoiceDraft {
  id: string; // empty for a new account
  kind: VoiceKind;
  name: string;
  provider: string;
  key: string;
  model: string;
  voice: string;
  language: string;
  baseURL: string;
  proxy: string;
  hasKey: boolean;
}

// The providers the service serves per kind, in the order the form offers
// them. "web_speech" runs in the browser, so the service never calls out
// for it and the account needs no key.
export const PROVIDERS: Record<VoiceKind, readonly string[]> = {
  stt: ['web_speech', 'openai', 'openai_custom', 'qwen', 'minimax', 'xiaomi_mimo', 'baidu', 'doubao'],
  tts: ['web_speech', 'openai', 'openai_custom', 'openai_chat_audio', 'qwen', 'minimax', 'xiaomi_mimo', 'doubao'],
};

// Providers that run in the page rather than in the service.
export function isClientSide(provider: string): boolean {
  return provider === '' || provider === 'web_speech';
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// The listing's accounts of one kind and the active one; anything malformed
// or of another kind is left out.
export function accountsOf(v: unknown, kind: VoiceKind): { items: VoiceAccount[]; activeId: string } {
  const o = (v ?? {}) as Record<string, unknown>;
  const items = Array.isArray(o['Items']) ? (o['Items'] as Record<string, unknown>[]) : [];
  return {
    items: items
      .filter((a) => a && text(a['Id']) && text(a['Kind']) === kind)
      .map((a) => ({
        Id: text(a['Id']),
        Kind: kind,
        Name: text(a['Name']),
        Provider: text(a['Provider']),
        HasApiKey: a['HasApiKey'] === true,
        Model: text(a['Model']),
        Voice: text(a['Voice']),
        Language: text(a['Language']),
        BaseUrl: text(a['BaseUrl']),
        Proxy: text(a['Proxy']),
      })),
    activeId: text(o['ActiveId']),
  };
}

export function newDraft(kind: VoiceKind): VoiceDraft {
  return {
    id: '',
    kind,
    name: '',
    provider: PROVIDERS[kind][0]!,
    key: '',
    model: '',
    voice: '',
    language: '',
    baseURL: '',
    proxy: '',
    hasKey: false,
  };
}

export function draftOf(a: VoiceAccount): VoiceDraft {
  return {
    id: a.Id,
    kind: a.Kind,
    name: a.Name,
    provider: a.Provider,
    key: '',
    model: a.Model,
    voice: a.Voice,
    language: a.Language,
    baseURL: a.BaseUrl,
    proxy: a.Proxy,
    hasKey: a.HasApiKey,
  };
}

// The create or update request of a draft, or the message key of what is
// missing. Only a typed key is sent; the kind is fixed once created.
export function requestOfDraft(
  d: VoiceDraft,
): { problem: 'voice.problemName' } | { create: boolean; payload: Record<string, Value> } {
  const name = d.name.trim();
  if (!name) return { problem: 'voice.problemName' };
  const payload: Record<string, Value> = { Name: name, Provider: d.provider };
  if (d.key) payload['ApiKey'] = d.key;
  const optional: [string, string][] = [
    ['Model', d.model],
    ['Voice', d.voice],
    ['Language', d.language],
    ['BaseUrl', d.baseURL],
    ['Proxy', d.proxy],
  ];
  for (const [k, v] of optional) if (v.trim()) payload[k] = v.trim();
  if (d.id) return { create: false, payload: { Id: d.id, ...payload } };
  return { create: true, payload: { Kind: d.kind, ...payload } };
}

// Audio answers are read as the rest of the page reads them.
export { audioOf, mimeOfAudioType } from '../../ui/speech';

// MiniMax voices: a clone made from a sample recording and a voice designed
// from a description. Only MiniMax synthesis accounts make them.
export function makesVoices(a: VoiceAccount): boolean {
  return a.Kind === 'tts' && a.Provider.toLowerCase() === 'minimax';
}

export interface CloneDraft {
  sample: { name: string; data: Uint8Array } | null;
  voiceId: string;
  previewText: string;
}

export interface DesignDraft {
  prompt: string;
  previewText: string;
  voiceId: string;
}

type VoiceProblem = 'voice.problemSample' | 'voice.problemDesign';

// The clone request of a draft, or what is missing. An empty voice id lets
// the service choose one.
export function cloneRequest(accountId: string, d: CloneDraft): { problem: VoiceProblem } | { payload: Record<string, Value> } {
  if (!d.sample || d.sample.data.length === 0) return { problem: 'voice.problemSample' };
  const payload: Record<string, Value> = { AccountId: accountId, AudioData: d.sample.data, AudioName: d.sample.name };
  if (d.voiceId.trim()) payload['VoiceID'] = d.voiceId.trim();
  if (d.previewText.trim()) payload['PreviewText'] = d.previewText;
  return { payload };
}

// The design request of a draft, or what is missing: both the description
// and the preview text must say something.
export function designRequest(accountId: string, d: DesignDraft): { problem: VoiceProblem } | { payload: Record<string, Value> } {
  if (!d.prompt.trim() || !d.previewText.trim()) return { problem: 'voice.problemDesign' };
  const payload: Record<string, Value> = { AccountId: accountId, Prompt: d.prompt, PreviewText: d.previewText };
  if (d.voiceId.trim()) payload['VoiceID'] = d.voiceId.trim();
  return { payload };
}

// The new voice of a clone or design answer: its id, the address of the
// provider's demo recording when it is a web address, and the trial audio.
export function newVoiceOf(v: unknown): { voiceId: string; demoUrl: string; trial: Uint8Array | null } {
  const o = (v ?? {}) as Record<string, unknown>;
  const url = typeof o['DemoAudioUrl'] === 'string' ? o['DemoAudioUrl'] : '';
  const trial = o['TrialAudio'];
  return {
    voiceId: typeof o['VoiceId'] === 'string' ? o['VoiceId'] : '',
    demoUrl: /^https?:\/\//i.test(url) ? url : '',
    trial: trial instanceof Uint8Array && trial.length > 0 ? trial : null,
  };
}

// The MIME type of audio bytes by their first bytes: MiniMax trial audio is
// MP3, but a WAV or an Ogg file is played as what it is.
export function sniffAudio(b: Uint8Array): string {
  const head = String.fromCharCode(...b.subarray(0, 4));
  if (head === 'RIFF') return 'audio/wav';
  if (head === 'OggS') return 'audio/ogg';
  return 'audio/mpeg';
}
