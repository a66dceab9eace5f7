// The conversation's entry in the route table. Each agent gets a view of
// its own: another agent's route starts the view afresh.
import type { RouteOf, ViewEntry } from '../../ui/router';
import { Conversation } from './Conversation';

function AgentConversation({ route }: { route: RouteOf<'agent'> }) {
  return <Conversation key={route.agentId} agentId={route.agentId} />;
}

export const conversationView: ViewEntry = { route: 'agent', component: AgentConversation };
