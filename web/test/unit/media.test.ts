import { describe, expect, it } from 'vitest';
import {
  bindingChoice,
  bindingRequest,
  draftOf,
  listingOf,
  newDraft,
  requestOfDraft,
  servingOf,
} from '../../src/views/settings/media_model';
import { bytesOf, mediaStepOf } from '../../src/views/conversation/media_steps';

describe('media accounts', () => {
  it('reads the listing and says what serves the kind', () => {
    const listed = listingOf({
      Items: [{ Id: 'ma_1', Kind: 'image', Name: 'Q', Provider: 'qwen', HasApiKey: true }, { Name: 'no id' }, null],
      ActiveId: 'ma_1',
    });
    expect(listed.items).toEqual([
      { Id: 'ma_1', Kind: 'image', Name: 'Q', Provider: 'qwen', HasApiKey: true, Model: '', BaseUrl: '', Proxy: '' },
    ]);
    expect(servingOf(listed)).toEqual({ by: 'account', id: 'ma_1' });
    const bound = listingOf({ Items: listed.items, BoundProvider: 'openai', BoundModel: 'gpt-image-2' });
    expect(servingOf(bound)).toEqual({ by: 'binding', provider: 'openai', model: 'gpt-image-2' });
    expect(bindingChoice(bound)).toBe('model:openai/gpt-image-2');
    expect(servingOf(listingOf({ BoundAggregator: 'pool-1' }))).toEqual({ by: 'aggregator', pool: 'pool-1' });
    // An active id naming no listed account serves nothing.
    expect(servingOf(listingOf({ ActiveId: 'ma_gone' }))).toEqual({ by: 'none' });
  });

  it('sends a key only when one is typed and the kind only on creation', () => {
    const edit = draftOf({ Id: 'ma_1', Kind: 'video', Name: 'A', Provider: 'ark', HasApiKey: true, Model: 'm', BaseUrl: '', Proxy: '' });
    expect(edit.key).toBe('');
    expect(requestOfDraft(edit)).toEqual({ create: false, payload: { Id: 'ma_1', Name: 'A', Provider: 'ark', Model: 'm' } });
    expect(requestOfDraft({ ...newDraft('image'), name: ' N ', key: 'sk', baseUrl: ' https://b ' })).toEqual({
      create: true,
      payload: { Kind: 'image', Name: 'N', Provider: 'qwen', ApiKey: 'sk', BaseUrl: 'https://b' },
    });
    expect(requestOfDraft({ ...newDraft('video'), name: ' ' })).toEqual({ problem: 'media.problemName' });
    expect(requestOfDraft({ ...newDraft('video'), name: 'x', provider: ' ' })).toEqual({ problem: 'media.problemProvider' });
  });

  it('turns the picker into a binding request', () => {
    expect(bindingRequest('image', 'model:p/m/x')).toEqual({ Kind: 'image', Provider: 'p', Model: 'm/x' });
    expect(bindingRequest('vision', 'pool:system')).toEqual({ Kind: 'vision', Aggregator: 'system' });
    expect(bindingRequest('image', 'pool:system')).toEqual({ Kind: 'image' });
    expect(bindingRequest('video', '')).toEqual({ Kind: 'video' });
    expect(bindingRequest('video', 'model:/m')).toEqual({ Kind: 'video' });
  });
});

describe('media steps', () => {
  it('knows the generated files of the two tools', () => {
    expect(mediaStepOf('image_generate', '/p/assets/generated/img_1.png')).toEqual({
      kind: 'image',
      path: '/p/assets/generated/img_1.png',
      name: 'img_1.png',
      mime: 'image/png',
    });
    expect(mediaStepOf('video.generate', '"C:\\\\p\\\\assets\\\\generated\\\\video_2.webm"')?.mime).toBe('video/webm');
    expect(mediaStepOf('video_generate', '/p/assets/generated/video_3')?.mime).toBe('video/mp4');
    expect(mediaStepOf('generate_image', '/p/assets/generated/img_4.jpg')?.mime).toBe('image/jpeg');
    expect(mediaStepOf('image_generate', 'generate_image: provider failed')).toBeNull();
    expect(mediaStepOf('websearch_search', '/p/assets/generated/img.png')).toBeNull();
  });

  it('decodes base64 bytes', () => {
    expect(Array.from(bytesOf('QUJD') ?? [])).toEqual([65, 66, 67]);
    expect(bytesOf('@@')).toBeNull();
  });
});
