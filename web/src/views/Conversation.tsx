// The agent conversation (filled in by the conversation view's own work).
import { useT } from '../i18n';

export function Conversation({ agentId }: { agentId: string }) {
  const t = useT();
  return (
    <div className="conversation" data-view="agent" data-agent-id={agentId}>
      <p>{t('common.loading')}</p>
    </div>
  );
}
