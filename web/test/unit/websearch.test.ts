import { describe, expect, it } from 'vitest';
import { accountsOf, draftOf, newDraft, providersOf, requestOfDraft } from '../../src/views/settings/websearch_model';
import { safeUrl, sizeText, webCallOf, webStepOf } from '../../src/views/conversation/web_steps';

describe('web search accounts', () => {
  it('reads the listing and leaves out what is malformed', () => {
    const got = accountsOf({
      Items: [{ Id: 'wsa_1', Name: 'Z', Provider: 'zhipu', HasApiKey: true }, { Name: 'no id' }, null],
      ActiveId: 'wsa_1',
    });
    expect(got.activeId).toBe('wsa_1');
    expect(got.items).toEqual([{ Id: 'wsa_1', Name: 'Z', Provider: 'zhipu', HasApiKey: true, Endpoint: '' }]);
    expect(accountsOf(null)).toEqual({ items: [], activeId: '' });
  });

  it('orders the providers zhipu first', () => {
    const got = providersOf({ Providers: [{ Id: 'deepseek', Name: 'D', RequiresKey: true }, { Id: 'zhipu', Name: 'Z' }] });
    expect(got.map((p) => p.Id)).toEqual(['zhipu', 'deepseek']);
  });

  it('sends a key only when one is typed', () => {
    const edit = draftOf({ Id: 'wsa_1', Name: 'Z', Provider: 'zhipu', HasApiKey: true, Endpoint: 'https://e' });
    expect(edit.key).toBe('');
    expect(requestOfDraft(edit)).toEqual({
      create: false,
      payload: { Id: 'wsa_1', Name: 'Z', Provider: 'zhipu', Endpoint: 'https://e' },
    });
    expect(requestOfDraft({ ...newDraft(), name: ' N ', key: 'sk' })).toEqual({
      create: true,
      payload: { Name: 'N', Provider: 'zhipu', ApiKey: 'sk' },
    });
    expect(requestOfDraft({ ...newDraft(), name: '  ' })).toEqual({ problem: 'websearch.problemName' });
  });
});

describe('web steps', () => {
  it('knows the three calls by their tool names', () => {
    expect(webCallOf('websearch_search')).toBe('search');
    expect(webCallOf('websearch.fetch')).toBe('fetch');
    expect(webCallOf('WebSearch_Download')).toBe('download');
    expect(webCallOf('read')).toBeNull();
  });

  it('reads each reply and nothing else', () => {
    const search = webStepOf(
      'websearch_search',
      JSON.stringify({ Results: [{ Title: 'T', Url: 'https://a', Snippet: 'S', PublishedDate: '2026-01-01' }], Provider: 'zhipu' }),
    );
    expect(search).toEqual({
      kind: 'search',
      provider: 'zhipu',
      results: [{ title: 'T', url: 'https://a', snippet: 'S', date: '2026-01-01', source: '', icon: '' }],
    });
    expect(webStepOf('websearch_fetch', JSON.stringify({ Url: 'https://a', Title: 'T', Text: 'x', Truncated: true }))).toEqual({
      kind: 'fetch',
      url: 'https://a',
      title: 'T',
      text: 'x',
      truncated: true,
    });
    expect(webStepOf('websearch_download', JSON.stringify({ SavedPath: 'a.bin', BytesDownloaded: 10 }))).toEqual({
      kind: 'download',
      path: 'a.bin',
      bytes: 10,
      contentType: '',
      truncated: false,
    });
    expect(webStepOf('websearch_search', 'websearch.search: query is required')).toBeNull();
    expect(webStepOf('websearch_search', '{"Provider":"zhipu"}')).toBeNull();
    expect(webStepOf('read', '{"Results":[]}')).toBeNull();
  });

  it('links only web addresses', () => {
    expect(safeUrl(' https://e.org/x ')).toBe('https://e.org/x');
    expect(safeUrl('javascript:alert(1)')).toBe('');
    expect(safeUrl('data:image/png;base64,AA')).toBe('');
  });

  it('says sizes in units', () => {
    expect(sizeText(10, 'en')).toBe('10 B');
    expect(sizeText(1536, 'en')).toBe('1.5 KB');
    expect(sizeText(524288000, 'en')).toBe('500 MB');
  });
});
