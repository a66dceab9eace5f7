// The notice that stays on every view while the program's data folder
// refuses writes (a full or read-only disk): nothing changed meanwhile is
// kept. The workspace's live agent list carries the refusal; the notice
// goes once a state says the folder takes writes again.
import { useEffect, useState } from 'react';
import { EVENTS, type AgentListState } from '../gateway/api';
import { useGateway } from '../gateway/context';
import type { Value } from '../gateway/tbc';
import { useT } from '../i18n';
import { Notice } from './notice';

export function DataFolderNotice() {
  const gw = useGateway();
  const t = useT();
  const [refusal, setRefusal] = useState('');

  useEffect(() => {
    const ctl = new AbortController();
    const read = () =>
      void gw.agentListState(ctl.signal).then(
        (s) => setRefusal(s.DataFolderRefusal ?? ''),
        () => undefined,
      );
    read();
    const subs = [
      gw.onEvent(
        EVENTS.agentListState,
        (v: Value) => {
          const state = (v as { State?: AgentListState } | null)?.State;
          if (state) setRefusal(state.DataFolderRefusal ?? '');
        },
        read,
      ),
      // A change the workspace refused comes with no list state of its own.
      gw.onEvent(EVENTS.agentsChanged, read),
    ];
    return () => {
      ctl.abort();
      subs.forEach((s) => s.close());
    };
  }, [gw]);

  if (!refusal) return null;
  return (
    <div className="data-folder">
      <Notice error={{ kind: 'dataFolder', sentence: t('err.dataFolder'), detail: refusal }} />
    </div>
  );
}
