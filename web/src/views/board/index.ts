// The board's entry in the route table: the page's home.
import type { ViewEntry } from '../../ui/router';
import { Board } from './Board';

export const boardView: ViewEntry = {
  route: 'board',
  component: Board,
  nav: { label: 'nav.board', to: { view: 'board' } },
};
