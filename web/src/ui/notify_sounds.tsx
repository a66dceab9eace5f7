// Sounds the notification settings ask for, on every view: it follows the
// workspace's live agent list and sounds when an agent finishes, fails or
// asks the user, and "all complete" when the last working agent finishes.
// The settings are read at start and again whenever the settings page
// saves them. The element it renders holds the last event sounded, so a
// test can tell a sound was played without hearing it.
import { useEffect, useRef, useState } from 'react';
import { CALLS, EVENTS, type AgentListState } from '../gateway/api';
import { useGateway } from '../gateway/context';
import type { Value } from '../gateway/tbc';
import { applyPhases, eventsOf, NO_PHASES, notifyConfigOf, playSound, soundFor, type NotifyConfig, type Phases } from './notify';

// The window event the settings page sends after saving the settings.
export const NOTIFY_CONFIG_CHANGED = 'qn-notify-config';

export function NotificationSounds() {
  const gw = useGateway();
  const config = useRef<NotifyConfig | null>(null);
  const list = useRef<Phases>(NO_PHASES);
  const [last, setLast] = useState({ event: '', count: 0 });

  useEffect(() => {
    const ctl = new AbortController();
    const readConfig = () =>
      void gw.call(CALLS.voiceGetNotifyConfig, {}, { signal: ctl.signal }).then(
        (v) => (config.current = notifyConfigOf(v)),
        () => undefined,
      );
    readConfig();
    const onSaved = () => readConfig();
    window.addEventListener(NOTIFY_CONFIG_CHANGED, onSaved);

    const apply = (state: AgentListState) => {
      const before = list.current;
      const after = applyPhases(before, state);
      if (after === before) return;
      list.current = after;
      const c = config.current;
      // The first list read only says where things stand: nothing to sound.
      if (!c || before === NO_PHASES) return;
      for (const e of eventsOf(before.byAgent, after.byAgent, c.Enabled && c.OnAllComplete)) {
        const sound = soundFor(c, e);
        if (!sound) continue;
        playSound(e, sound);
        setLast((l) => ({ event: e, count: l.count + 1 }));
      }
    };
    const read = () =>
      void gw.agentListState(ctl.signal).then(
        (s) => apply({ ...s, Full: true }),
        () => undefined,
      );
    read();
    const sub = gw.onEvent(
      EVENTS.agentListState,
      (v: Value) => {
        const state = (v as { State?: AgentListState } | null)?.State;
        if (state) apply(state);
      },
      () => {
        list.current = NO_PHASES;
        read();
      },
    );
    return () => {
      ctl.abort();
      window.removeEventListener(NOTIFY_CONFIG_CHANGED, onSaved);
      sub.close();
    };
  }, [gw]);

  return <span hidden className="notify-sounds" data-notify-last={last.event} data-notify-count={last.count} />;
}
