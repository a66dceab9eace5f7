import { describe, expect, it } from 'vitest';
import { parseRoute, routePath, type Route } from '../../src/ui/router';

describe('routes', () => {
  it('reads back every route it writes, with the addresses the page links to', () => {
    const cases: [Route, string][] = [
      [{ view: 'board' }, '/'],
      [{ view: 'workspace' }, '/projects'],
      [{ view: 'project', projectId: 'p 1', pane: '' }, '/projects/p%201'],
      [{ view: 'project', projectId: 'p1', pane: 'git' }, '/projects/p1/git'],
      [{ view: 'agent', agentId: 'a/b' }, '/agents/a%2Fb'],
      [{ view: 'memory', agentId: 'a1' }, '/agents/a1/memory'],
      [{ view: 'settings' }, '/settings'],
      [{ view: 'models' }, '/models'],
    ];
    for (const [route, path] of cases) {
      expect(routePath(route)).toBe(path);
      expect(parseRoute(path)).toEqual(route);
    }
    expect(parseRoute('/projects/')).toEqual({ view: 'workspace' });
    expect(parseRoute('/projects/p1/git/extra')).toEqual({ view: 'board' });
  });
});
