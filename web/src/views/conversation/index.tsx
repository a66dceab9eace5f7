// The conversation's entry in the route table. Each agent gets a view of
// its own: another agent's route starts the view afresh.
//
// The conversation is the page's largest view: it is loaded when first
// opened, so that the sign-in form and the board need not wait for it.
import { lazy, Suspense } from 'react';
import type { RouteOf, ViewEntry } from '../../ui/router';

const Conversation = lazy(() => import('./Conversation').then((m) => ({ default: m.Conversation })));

function AgentConversation({ route }: { route: RouteOf<'agent'> }) {
  return (
    <Suspense fallback={null}>
      <Conversation key={route.agentId} agentId={route.agentId} />
    </Suspense>
  );
}

// The conversation of one agent as a panel inside another view (beside a
// project's panes), loaded as lazily as the view itself.
export function ConversationPanel({ agentId }: { agentId: string }) {
  return (
    <Suspense fallback={null}>
      <Conversation key={agentId} agentId={agentId} />
    </Suspense>
  );
}

export const conversationView: ViewEntry = { route: 'agent', component: AgentConversation };
