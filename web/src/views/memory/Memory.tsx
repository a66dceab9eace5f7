// An agent's memory graph as a list: every node with its layer and its
// links, a search over the nodes, and "forget" for a node once the user
// confirmed it. The agent decides: a forget it refuses leaves the node
// listed, with the refusal said in plain words.
import { useEffect, useMemo, useState } from 'react';
import { AGENT_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError, type Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { navigate, type RouteOf } from '../../ui/router';
import { fromSnapshot, linksOf, listNodes, nodeTitle, withoutNode, type MemoryGraph } from './model';

const LAYER_LABEL: Record<string, MessageKey> = {
  ontology: 'mem.layerOntology',
  experience: 'mem.layerExperience',
  session: 'mem.layerSession',
};
const LINK_LABEL: Record<string, MessageKey> = { peer: 'mem.linkPeer', cross: 'mem.linkCross', antagonist: 'mem.linkAntagonist' };

export function Memory({ route }: { route: RouteOf<'memory'> }) {
  const { agentId } = route;
  const gw = useGateway();
  const t = useT();
  const [graph, setGraph] = useState<MemoryGraph | null>(null);
  const [query, setQuery] = useState('');
  const [asking, setAsking] = useState<string | null>(null);
  const [error, setError] = useState<Presented | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    gw.agentCall(agentId, AGENT_CALLS.memorySnapshot, {}, ctl.signal).then(
      (v) => setGraph(fromSnapshot(v)),
      (e: unknown) => {
        if (!ctl.signal.aborted) setError(presentError(e, t));
      },
    );
    return () => ctl.abort();
  }, [gw, agentId, t]);

  const shown = useMemo(() => (graph ? listNodes(graph, query) : []), [graph, query]);

  const forget = async (id: string) => {
    setAsking(null);
    setError(null);
    try {
      await gw.agentCall(agentId, AGENT_CALLS.memoryForget, { NodeId: id });
      setGraph((g) => (g ? withoutNode(g, id) : g));
    } catch (e) {
      setError(presentError(e, t));
    }
  };

  return (
    <div className="memory" data-view="memory" data-agent-id={agentId} data-loaded={graph !== null} data-mounted={graph?.mounted ?? false}>
      <div className="row memory-head">
        <h2>{t('mem.title')}</h2>
        <span className="spacer" />
        <a
          href={`/agents/${encodeURIComponent(agentId)}`}
          data-action="back-to-conversation"
          onClick={(e) => {
            e.preventDefault();
            navigate({ view: 'agent', agentId });
          }}
        >
          {t('mem.back')}
        </a>
      </div>
      {error && <Notice error={error} />}
      {graph && !graph.mounted && <p className="muted" data-memory-off>{t('mem.off')}</p>}
      {graph?.mounted && (
        <>
          <input
            type="search"
            name="memory-search"
            placeholder={t('mem.search')}
            aria-label={t('mem.search')}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <p className="muted" data-count={shown.length}>
            {t('mem.count', { shown: shown.length, all: graph.nodes.length })}
          </p>
          {shown.length === 0 && <p className="muted" data-memory-empty>{t(query ? 'mem.noMatch' : 'mem.empty')}</p>}
          <ul className="memory-nodes">
            {shown.map((n) => {
              const links = linksOf(graph, n.Id);
              return (
                <li key={n.Id} data-node-id={n.Id} data-layer={n.Layer ?? ''}>
                  <div className="row">
                    <span className="memory-layer">{t(LAYER_LABEL[n.Layer ?? ''] ?? 'mem.layerOther')}</span>
                    <strong className="memory-title">{nodeTitle(n)}</strong>
                    <span className="spacer" />
                    <button className="danger" data-action="forget" onClick={() => setAsking(n.Id)}>
                      {t('mem.forget')}
                    </button>
                  </div>
                  {n.Content && n.Content !== nodeTitle(n) && <p className="memory-content">{n.Content}</p>}
                  <p className="muted memory-links" data-links={links.length}>
                    {links.length === 0
                      ? t('mem.noLinks')
                      : t('mem.links', {
                          list: links
                            .map((l) => `${t(LINK_LABEL[l.type] ?? 'mem.linkOther')}: ${nodeTitle(l.other) || l.other.Id}`)
                            .join('; '),
                        })}
                  </p>
                  {asking === n.Id && (
                    <Confirm text={t('mem.forgetAsk', { title: nodeTitle(n) })} onYes={() => void forget(n.Id)} onNo={() => setAsking(null)} />
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </div>
  );
}
