// Every unit test may speak either language at once: both catalogues are
// loaded before the tests run, as the page loads the one it starts in.
import { LOCALES, loadCatalogue } from '../../src/i18n';

await Promise.all(LOCALES.map((l) => loadCatalogue(l)));
