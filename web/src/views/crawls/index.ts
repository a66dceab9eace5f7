// The Crawls panel's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Crawls } from './Crawls';

export const crawlsView: ViewEntry = {
  route: 'crawls',
  component: Crawls,
  nav: { label: 'nav.crawls', to: { view: 'crawls' } },
};
