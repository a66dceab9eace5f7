// The links that open a project on one of its views name the same views,
// in the same order and with the same labels, as the project view's tabs:
// a pane added there and forgotten here (or the other way round) fails.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { PROJECT_VIEW_LINKS } from '../../src/ui/project_links';

const VIEWS = path.resolve(__dirname, '..', '..', 'src', 'views');

// Each pane of the project view as its own module registers it, in the
// order of the view's pane list.
function registeredPanes(): { pane: string; label: string }[] {
  const list = fs.readFileSync(path.join(VIEWS, 'project', 'panes.ts'), 'utf8');
  const from = new Map([...list.matchAll(/import \{ (\w+) \} from '\.\.\/(\w+)';/g)].map((m) => [m[1]!, m[2]!]));
  const order = /PANES[^=]*=\s*\[([^\]]*)\]/.exec(list)![1]!.split(',').map((s) => s.trim()).filter(Boolean);
  return order.map((name) => {
    const dir = path.join(VIEWS, from.get(name)!);
    const file = fs.readdirSync(dir).find((f) => /^index\.tsx?$/.test(f))!;
    const entry = new RegExp(`${name}: PaneEntry = \\{ id: '([\\w-]+)', label: '([\\w.]+)'`).exec(
      fs.readFileSync(path.join(dir, file), 'utf8'),
    );
    return { pane: entry![1]!, label: entry![2]! };
  });
}

describe('project view links', () => {
  it('follow the project view’s panes', () => {
    const panes = registeredPanes();
    expect(panes.map((p) => p.pane)).toContain('git');
    expect(PROJECT_VIEW_LINKS).toEqual(panes);
  });
});
