// An inline confirmation for a step that cannot be undone.
import { useT } from '../i18n';

export function Confirm({ text, onYes, onNo }: { text: string; onYes: () => void; onNo: () => void }) {
  const t = useT();
  return (
    <div className="confirm" role="alertdialog">
      <span>{text}</span>
      <button className="danger" data-confirm="yes" onClick={onYes}>
        {t('common.ok')}
      </button>
      <button data-confirm="no" onClick={onNo}>
        {t('common.cancel')}
      </button>
    </div>
  );
}
