// The board's entry in the route table: the page's home.
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';

const Board = lazyView(() => import('./Board').then((m) => m.Board));

export const boardView: ViewEntry = {
  route: 'board',
  component: Board,
  nav: { label: 'nav.board', to: { view: 'board' } },
};
