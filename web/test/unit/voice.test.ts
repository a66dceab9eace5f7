import { describe, expect, it } from 'vitest';
import {
  PROVIDERS,
  accountsOf,
  audioOf,
  draftOf,
  newDraft,
  requestOfDraft,
} from '../../src/views/settings/voice_model';

const listing = {
  Items: [
    { Id: 'va_1', Kind: 'tts', Name: 'Speaker', Provider: 'openai', HasApiKey: true, Voice: 'alloy' },
    { Id: 'va_2', Kind: 'stt', Name: 'Ears', Provider: 'qwen' },
    { Kind: 'tts', Name: 'no id' },
    null,
  ],
  ActiveId: 'va_1',
};

describe('voice accounts', () => {
  it('keeps only well-formed accounts of the asked kind', () => {
    const got = accountsOf(listing, 'tts');
    expect(got.activeId).toBe('va_1');
    expect(got.items.map((a) => a.Id)).toEqual(['va_1']);
    expect(got.items[0]).toMatchObject({ HasApiKey: true, Voice: 'alloy', Model: '', BaseUrl: '' });
    expect(accountsOf(listing, 'stt').items.map((a) => a.Id)).toEqual(['va_2']);
    expect(accountsOf(null, 'stt')).toEqual({ items: [], activeId: '' });
  });

  it('starts an edit with the key empty and sends no key unless one is typed', () => {
    const stored = accountsOf(listing, 'tts').items[0]!;
    const d = draftOf(stored);
    expect(d.key).toBe('');
    expect(d.hasKey).toBe(true);
    const kept = requestOfDraft(d);
    expect(kept).toEqual({
      create: false,
      payload: { Id: 'va_1', Name: 'Speaker', Provider: 'openai', Voice: 'alloy' },
    });
    const changed = requestOfDraft({ ...d, key: 'sk-new' });
    expect('payload' in changed && changed.payload['ApiKey']).toBe('sk-new');
  });

  it.each([
    ['a name of spaces', { name: '   ' }, { problem: 'voice.problemName' }],
    [
      'a new recognition account with trimmed fields',
      { name: ' Ears ', provider: 'baidu', language: ' zh ', baseURL: '' },
      { create: true, payload: { Kind: 'stt', Name: 'Ears', Provider: 'baidu', Language: 'zh' } },
    ],
  ])('builds the request of %s', (_, change, want) => {
    expect(requestOfDraft({ ...newDraft('stt'), ...change })).toEqual(want);
  });

  it('offers the browser first and chat audio for synthesis only', () => {
    expect(newDraft('tts').provider).toBe('web_speech');
    expect(PROVIDERS.tts).toContain('openai_chat_audio');
    expect(PROVIDERS.stt).not.toContain('openai_chat_audio');
  });

  it('takes audio only when it has bytes', () => {
    const wav = audioOf({ Audio: { AudioType: 3, Data: new Uint8Array([1, 2, 3]) } });
    expect(wav?.mime).toBe('audio/wav');
    expect(wav?.data.length).toBe(3);
    expect(audioOf({ Audio: { AudioType: 3, Data: new Uint8Array() } })).toBeNull();
    expect(audioOf({})).toBeNull();
  });
});
