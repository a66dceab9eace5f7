// A project's knowledge: its cards listed with type and status filters or
// found by a word of their text, the starred and the open cards, one card
// with its front matter as fields and its Markdown rendered harmlessly,
// the concept tree from the table of contents opened a node at a time and
// a card's parents and children, and the form that creates or edits a
// card. What a user may do is the project's to decide: a refusal is shown
// as the project words it, at the field it concerns.
import { useCallback, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import * as wiki from '../../gateway/wiki';
import type { CardItem, CardMatch } from '../../gateway/wiki';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Markdown } from '../../ui/Markdown';
import { Notice } from '../../ui/notice';
import { CardEditor } from './CardEditor';
import {
  CARD_STATUSES,
  CARD_TYPES,
  cardStatusLabel,
  cardTypeLabel,
  CONCEPT_STEPS,
  conceptKey,
  conceptNeedsRead,
  conceptOf,
  conceptRows,
  frontMatterFields,
  graftConcept,
  newCardForm,
  parseCard,
  shortDate,
  splitCard,
  type CardForm,
  type ConceptNode,
  type ConceptRow,
} from './model';
import './knowledge.css';

type Listing =
  | { kind: 'cards'; cards: CardItem[]; total: number }
  | { kind: 'matches'; matches: CardMatch[]; total: number; query: string }
  | { kind: 'error'; error: unknown }
  | null;

type Main =
  | { kind: 'none' }
  | { kind: 'card'; id: string }
  | { kind: 'edit'; form: CardForm; isNew: boolean }
  | { kind: 'tree' };

export function KnowledgeView({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  const [type, setType] = useState('');
  const [status, setStatus] = useState('');
  const [typed, setTyped] = useState('');
  const [query, setQuery] = useState('');
  const [listing, setListing] = useState<Listing>(null);
  const [starred, setStarredIds] = useState<string[]>([]);
  const [open, setOpen] = useState<string[]>([]);
  const [main, setMain] = useState<Main>({ kind: 'none' });
  const [error, setError] = useState<unknown>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    const ctl = new AbortController();
    const f = { type, status };
    const read = query
      ? wiki.searchCards(gw, projectId, query, f, ctl.signal).then((r) => ({ kind: 'matches' as const, query, ...r }))
      : wiki.listCards(gw, projectId, f, ctl.signal).then((r) => ({ kind: 'cards' as const, ...r }));
    read.then(
      (l) => !ctl.signal.aborted && setListing(l),
      (e) => !ctl.signal.aborted && setListing({ kind: 'error', error: e }),
    );
    return () => ctl.abort();
  }, [gw, projectId, type, status, query, version]);

  useEffect(() => {
    const ctl = new AbortController();
    wiki.starredCards(gw, projectId, ctl.signal).then(setStarredIds, () => setStarredIds([]));
    wiki.openCards(gw, projectId, ctl.signal).then(setOpen, () => setOpen([]));
    return () => ctl.abort();
  }, [gw, projectId]);

  const act = useCallback(async (f: () => Promise<void>) => {
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(e);
    }
  }, []);

  const show = (id: string) => {
    setMain({ kind: 'card', id });
    if (!open.includes(id)) void act(async () => setOpen(await wiki.openCard(gw, projectId, id)));
  };
  const close = (id: string) => {
    if (main.kind === 'card' && main.id === id) setMain({ kind: 'none' });
    void act(async () => setOpen(await wiki.closeCard(gw, projectId, id)));
  };
  const star = (id: string, on: boolean) => void act(async () => setStarredIds(await wiki.setStarred(gw, projectId, id, on)));
  const saved = (id: string) => {
    setVersion((v) => v + 1);
    show(id);
  };

  return (
    <div className="knowledge" data-view="knowledge" data-project-id={projectId} data-loaded={listing !== null}>
      <div className="row kn-bar">
        <form
          className="row kn-search"
          onSubmit={(e) => {
            e.preventDefault();
            setQuery(typed.trim());
          }}
        >
          <input
            type="search"
            name="query"
            value={typed}
            placeholder={t('kn.searchPlaceholder')}
            aria-label={t('kn.searchPlaceholder')}
            onChange={(e) => {
              setTyped(e.target.value);
              if (!e.target.value.trim()) setQuery('');
            }}
          />
          <button type="submit" data-action="search">
            {t('kn.search')}
          </button>
        </form>
        <select name="type" aria-label={t('kn.type')} value={type} onChange={(e) => setType(e.target.value)}>
          <option value="">{t('kn.allTypes')}</option>
          {CARD_TYPES.map((v) => (
            <option key={v} value={v}>
              {cardTypeLabel(v, t)}
            </option>
          ))}
        </select>
        <select name="status" aria-label={t('kn.status')} value={status} onChange={(e) => setStatus(e.target.value)}>
          <option value="">{t('kn.allStatuses')}</option>
          {CARD_STATUSES.map((v) => (
            <option key={v} value={v}>
              {cardStatusLabel(v, t)}
            </option>
          ))}
        </select>
        <button data-action="show-tree" onClick={() => setMain({ kind: 'tree' })}>
          {t('kn.tree')}
        </button>
        <button data-action="new-card" onClick={() => setMain({ kind: 'edit', form: newCardForm(), isNew: true })}>
          {t('kn.newCard')}
        </button>
      </div>
      {error !== null && <Notice error={presentError(error, t)} />}
      <CardChips label={t('kn.starred')} ids={starred} kind="starred" onOpen={show} />
      <CardChips label={t('kn.open')} ids={open} kind="open" onOpen={show} onClose={close} />
      <div className="kn-split">
        <section className="kn-list-pane">
          <CardList listing={listing} starred={starred} onOpen={show} />
        </section>
        <section className="kn-main">
          {main.kind === 'none' && <p className="muted">{t('kn.pick')}</p>}
          {main.kind === 'tree' && <ConceptTree projectId={projectId} onOpen={show} />}
          {main.kind === 'card' && (
            <CardView
              key={`${main.id}/${version}`}
              projectId={projectId}
              id={main.id}
              starred={starred.includes(main.id)}
              onStar={(on) => star(main.id, on)}
              onEdit={(raw) => setMain({ kind: 'edit', form: parseCard(main.id, raw), isNew: false })}
            />
          )}
          {main.kind === 'edit' && (
            <CardEditor
              projectId={projectId}
              initial={main.form}
              isNew={main.isNew}
              onSaved={saved}
              onCancel={() => setMain(main.isNew ? { kind: 'none' } : { kind: 'card', id: main.form.id })}
            />
          )}
        </section>
      </div>
    </div>
  );
}

function CardChips({
  label,
  ids,
  kind,
  onOpen,
  onClose,
}: {
  label: string;
  ids: string[];
  kind: string;
  onOpen: (id: string) => void;
  onClose?: (id: string) => void;
}) {
  const t = useT();
  if (!ids.length) return null;
  return (
    <div className="row kn-chips" data-chips={kind}>
      <span className="muted">{label}</span>
      {ids.map((id) => (
        <span key={id} className="kn-chip" data-chip={id}>
          <button className="link" onClick={() => onOpen(id)}>
            {id}
          </button>
          {onClose && (
            <button className="kn-chip-close" aria-label={t('common.close')} title={t('common.close')} onClick={() => onClose(id)}>
              ×
            </button>
          )}
        </span>
      ))}
    </div>
  );
}

function CardList({ listing, starred, onOpen }: { listing: Listing; starred: string[]; onOpen: (id: string) => void }) {
  const t = useT();
  if (listing === null) return <p>{t('common.loading')}</p>;
  if (listing.kind === 'error') return <Notice error={presentError(listing.error, t)} />;
  const rows =
    listing.kind === 'cards'
      ? listing.cards.map((c) => ({ card: c, line: 0, snippet: '' }))
      : listing.matches.map((m) => ({ card: m.Card, line: m.Line ?? 0, snippet: m.Snippet ?? '' }));
  const shown = rows.length;
  return (
    <div data-listing={listing.kind} data-total={listing.total}>
      <p className="muted kn-count">
        {listing.kind === 'matches'
          ? t('kn.found', { n: listing.total, query: listing.query })
          : t('kn.count', { n: listing.total })}
        {listing.total > shown ? ` ${t('kn.shownOf', { n: shown })}` : ''}
      </p>
      {!shown && <p className="empty">{listing.kind === 'matches' ? t('kn.noMatches') : t('kn.noCards')}</p>}
      <ul className="kn-list">
        {rows.map(({ card, line, snippet }) => (
          <li key={card.Id} data-card-id={card.Id} {...(line ? { 'data-line': line } : {})}>
            <button className="kn-item" onClick={() => onOpen(card.Id)}>
              <span className="kn-item-id">
                {starred.includes(card.Id) ? '★ ' : ''}
                {card.Id}
              </span>
              <span className="kn-tags">
                {card.Type && <span className="kn-tag">{cardTypeLabel(card.Type, t)}</span>}
                {card.Status && <span className="kn-tag">{card.Status}</span>}
                <span className="muted">{shortDate(card.Modified)}</span>
              </span>
              {snippet && (
                <span className="kn-snippet">
                  {line ? `${t('kn.line', { n: line })} ` : ''}
                  {snippet}
                </span>
              )}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

type CardRead = { raw: string; hierarchy: string } | { error: unknown } | null;

function CardView({
  projectId,
  id,
  starred,
  onStar,
  onEdit,
}: {
  projectId: string;
  id: string;
  starred: boolean;
  onStar: (on: boolean) => void;
  onEdit: (raw: string) => void;
}) {
  const gw = useGateway();
  const t = useT();
  const [read, setRead] = useState<CardRead>(null);
  useEffect(() => {
    const ctl = new AbortController();
    Promise.all([
      wiki.getCard(gw, projectId, id, ctl.signal),
      wiki.cardHierarchy(gw, projectId, id, ctl.signal).catch(() => ''),
    ]).then(
      ([raw, hierarchy]) => !ctl.signal.aborted && setRead({ raw, hierarchy }),
      (e) => !ctl.signal.aborted && setRead({ error: e }),
    );
    return () => ctl.abort();
  }, [gw, projectId, id]);
  if (read === null) return <p>{t('common.loading')}</p>;
  if ('error' in read) return <Notice error={presentError(read.error, t)} />;
  const fields = frontMatterFields(read.raw);
  return (
    <article className="kn-card" data-card={id}>
      <div className="row">
        <h3 className="kn-card-id">{id}</h3>
        <span className="spacer" />
        <button data-action="star" aria-pressed={starred} onClick={() => onStar(!starred)}>
          {starred ? t('kn.unstar') : t('kn.star')}
        </button>
        <button data-action="edit-card" onClick={() => onEdit(read.raw)}>
          {t('kn.edit')}
        </button>
      </div>
      {fields.length > 0 && (
        <dl className="kn-fields">
          {fields.map((f, i) => (
            <div key={`${f.key}/${i}`} className="kn-field" data-fm-key={f.key}>
              <dt>{f.key}</dt>
              <dd>{f.value}</dd>
            </div>
          ))}
        </dl>
      )}
      <div className="kn-body" data-card-body>
        <Markdown text={splitCard(read.raw).body} />
      </div>
      {read.hierarchy && (
        <details className="kn-hierarchy" open>
          <summary>{t('kn.hierarchy')}</summary>
          <pre data-hierarchy>{read.hierarchy}</pre>
        </details>
      )}
    </article>
  );
}

// The concept tree from the table of contents, read a few steps at a time
// as its nodes are opened; a node's name opens its card.
function ConceptTree({ projectId, onOpen }: { projectId: string; onOpen: (id: string) => void }) {
  const gw = useGateway();
  const t = useT();
  const [tree, setTree] = useState<ConceptNode | 'none' | { error: unknown } | null>(null);
  const [open, setOpenNodes] = useState<Set<string>>(() => new Set());
  const [reading, setReading] = useState<Set<string>>(() => new Set());
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    const ctl = new AbortController();
    wiki.conceptTree(gw, projectId, '', CONCEPT_STEPS, ctl.signal).then(
      (root) => {
        if (ctl.signal.aborted) return;
        if (!root) return setTree('none');
        setTree(conceptOf(root));
        setOpenNodes(new Set([conceptKey([root.Id])]));
      },
      (e) => !ctl.signal.aborted && setTree({ error: e }),
    );
    return () => ctl.abort();
  }, [gw, projectId]);
  if (tree === null) return <p>{t('common.loading')}</p>;
  if (tree === 'none') return <p className="empty">{t('kn.noCards')}</p>;
  if ('error' in tree) return <Notice error={presentError(tree.error, t)} />;

  const toggle = async (row: ConceptRow) => {
    const flip = (s: Set<string>, on: boolean) => {
      const out = new Set(s);
      if (on) out.add(row.key);
      else out.delete(row.key);
      return out;
    };
    if (row.open) return setOpenNodes((s) => flip(s, false));
    const node = nodeAt(tree, row.path);
    if (node && conceptNeedsRead(node)) {
      setReading((s) => flip(s, true));
      setError(null);
      try {
        const read = await wiki.conceptTree(gw, projectId, row.id, CONCEPT_STEPS);
        if (read) setTree((tr) => (tr && tr !== 'none' && !('error' in tr) ? graftConcept(tr, row.path, conceptOf(read)) : tr));
      } catch (e) {
        setError(e);
        return;
      } finally {
        setReading((s) => flip(s, false));
      }
    }
    setOpenNodes((s) => flip(s, true));
  };

  return (
    <div className="kn-tree" data-tree>
      <h3>{t('kn.treeTitle')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      <ul role="tree" aria-label={t('kn.treeTitle')}>
        {conceptRows(tree, open).map((r) => (
          <li
            key={r.key}
            role="treeitem"
            aria-expanded={r.expandable ? r.open : undefined}
            data-tree-node={r.id}
            data-depth={r.depth}
            data-open={r.open}
            style={{ paddingLeft: r.depth * 14 }}
          >
            {r.expandable ? (
              <button
                className="kn-twist"
                data-action="toggle-node"
                aria-label={t(r.open ? 'kn.collapseNode' : 'kn.expandNode', { id: r.id })}
                disabled={reading.has(r.key)}
                onClick={() => void toggle(r)}
              >
                {r.open ? '▾' : '▸'}
              </button>
            ) : (
              <span className="kn-twist" />
            )}
            <button className="link" data-action="open-node" onClick={() => onOpen(r.id)}>
              {r.id}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function nodeAt(tree: ConceptNode, path: readonly string[]): ConceptNode | null {
  let n: ConceptNode | undefined = tree;
  if (path[0] !== tree.id) return null;
  for (const id of path.slice(1)) {
    n = n?.children?.find((c) => c.id === id);
    if (!n) return null;
  }
  return n;
}
