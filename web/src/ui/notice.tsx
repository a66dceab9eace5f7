// A notice that stays where a failure happened: its sentence, and the
// program's own text behind a toggle.
import { useT } from '../i18n';
import type { Presented } from './errors';

export function Notice({ error }: { error: Presented }) {
  const t = useT();
  return (
    <div className="notice" role="alert" data-error={error.kind}>
      <span className="notice-text">{error.sentence}</span>
      {error.detail !== error.sentence && (
        <details>
          <summary>{t('err.details')}</summary>
          <code>{error.detail}</code>
        </details>
      )}
    </div>
  );
}
