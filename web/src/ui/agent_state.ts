// An agent's state as a view names it, whichever list said it: its load
// state, its status, its turn's state. The program's own word for a state
// the page has no text for yet is shown as it is.
import type { MessageKey, Translate } from '../i18n';

const STATE_KEYS: Record<string, MessageKey> = {
  idle: 'agent.state.idle',
  running: 'agent.state.running',
  waiting: 'agent.state.waiting',
  paused: 'agent.state.paused',
  completed: 'agent.state.completed',
  failed: 'agent.state.failed',
  cancelled: 'agent.state.cancelled',
  stopped: 'agent.state.stopped',
  abandoned: 'agent.state.abandoned',
  loading: 'agent.state.loading',
  loaded: 'agent.state.loaded',
  unloaded: 'agent.state.unloaded',
  error: 'agent.state.error',
};

export function agentStateLabel(state: string, t: Translate): string {
  const key = STATE_KEYS[state];
  return key ? t(key) : state;
}
