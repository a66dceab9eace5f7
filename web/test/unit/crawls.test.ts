// The Crawls panel's model: tasks as the crawler lists them, the start
// form's request and its refusals, and the actions each state offers.
import { describe, expect, it } from 'vitest';
import { actionsOf, preview, resultPageOf, startRequest, tasksOf, EMPTY_FORM } from '../../src/views/crawls/model';

describe('crawls model', () => {
  it('reads the listed tasks newest first with their counts', () => {
    const tasks = tasksOf({
      tasks: [
        { id: 'crawl-0', state: 'done', config: { seeds: ['http://a.test/'], max_pages: 5 }, crawled_urls: ['x', 'y'], frontier: [], results: [{}, {}] },
        { id: 'crawl-1', state: 'awaiting_login', config: { seeds: [] }, crawled_urls: null, frontier: ['z'], login_wall_url: 'http://a.test/login' },
        { state: 'running' },
      ],
    });
    expect(tasks.map((t) => t.id)).toEqual(['crawl-1', 'crawl-0']);
    expect(tasks[1]).toMatchObject({ crawled: 2, results: 2, maxPages: 5, seeds: ['http://a.test/'] });
    expect(tasks[0]).toMatchObject({ crawled: 0, frontier: 1, loginWallUrl: 'http://a.test/login' });
  });

  it('builds the start request and refuses what the crawler would', () => {
    const cases: [Partial<typeof EMPTY_FORM>, unknown][] = [
      [{ seeds: 'http://a.test/ \n https://b.test/x' }, { request: { Config: { Seeds: ['http://a.test/', 'https://b.test/x'], MaxPages: 100, SameDomain: true } } }],
      [{ seeds: 'http://a.test/', rateLimit: '2', sameDomain: false }, { request: { Config: { Seeds: ['http://a.test/'], MaxPages: 100, RateLimit: '2s' } } }],
      [{ seeds: '' }, { problem: 'crawls.problemSeeds' }],
      [{ seeds: 'file:///etc/passwd' }, { problem: 'crawls.problemSeeds' }],
      [{ seeds: 'http://a.test/', maxPages: '0' }, { problem: 'crawls.problemPages' }],
      [{ seeds: 'http://a.test/', rateLimit: '-1' }, { problem: 'crawls.problemRate' }],
    ];
    for (const [form, want] of cases) expect(startRequest({ ...EMPTY_FORM, ...form })).toEqual(want);
  });

  it('offers cancel until a task ends and the hand-off only at a login wall', () => {
    const t = (state: string) => tasksOf({ tasks: [{ id: 'c', state }] })[0]!;
    expect(actionsOf(t('running'))).toEqual({ cancel: true, login: false });
    expect(actionsOf(t('awaiting_login'))).toEqual({ cancel: true, login: true });
    expect(actionsOf(t('done'))).toEqual({ cancel: false, login: false });
  });

  it('reads a results page and shortens long texts', () => {
    const page = resultPageOf({ Results: [{ Url: 'http://a.test/', Title: 'A', Text: 'hi' }], NextCursor: 1, Done: true });
    expect(page).toEqual({ results: [{ url: 'http://a.test/', title: 'A', text: 'hi' }], nextCursor: 1, done: true });
    expect(preview('x'.repeat(500)).length).toBe(160);
  });
});
