// The Crawls panel: the crawl tasks with their state and counts (polled),
// a form that starts a crawl, the collected pages of a task page by page,
// and the actions a task offers: cancel, and at a login wall the hand-off
// to a visible window and the resumption once the user has logged in.
import { useCallback, useContext, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  CRAWL_CALLS,
  EMPTY_FORM,
  RESULTS_PAGE,
  actionsOf,
  preview,
  resultPageOf,
  startRequest,
  tasksOf,
  type CrawlTask,
  type ResultPage,
  type StartForm,
} from './model';

const POLL_MS = 1500;

const STATE_LABEL: Record<string, MessageKey> = {
  running: 'crawls.stateRunning',
  awaiting_login: 'crawls.stateAwaitingLogin',
  done: 'crawls.stateDone',
  failed: 'crawls.stateFailed',
  cancelled: 'crawls.stateCancelled',
};

function Results({ task }: { task: CrawlTask }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [cursor, setCursor] = useState(0);
  const [page, setPage] = useState<ResultPage | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CRAWL_CALLS.results, { TaskId: task.id, Cursor: cursor, Limit: RESULTS_PAGE }, { signal: ctl.signal }).then(
      (resp) => {
        setPage(resultPageOf(resp));
        setError(null);
      },
      (e) => {
        if (!ctl.signal.aborted) setError(e);
      },
    );
    return () => ctl.abort();
  }, [gw, task.id, task.results, cursor]);
  return (
    <div className="crawl-results" data-results={task.id}>
      {error !== null && <Notice error={presentError(error, t)} />}
      {page && page.results.length === 0 && <p className="empty">{t('crawls.noResults')}</p>}
      <ol start={cursor + 1}>
        {page?.results.map((r, i) => (
          <li key={`${cursor + i}`} className="crawl-result">
            <a href={r.url} target="_blank" rel="noreferrer" data-result-url={r.url}>
              {r.title || r.url}
            </a>
            <span className="crawl-url">{r.url}</span>
            {r.text && <span className="crawl-preview">{preview(r.text)}</span>}
          </li>
        ))}
      </ol>
      <div className="crawl-pager">
        <button disabled={cursor === 0} onClick={() => setCursor(Math.max(0, cursor - RESULTS_PAGE))}>
          {t('crawls.previous')}
        </button>
        <button
          data-action="next-results"
          disabled={!page || page.nextCursor >= task.results}
          onClick={() => page && setCursor(page.nextCursor)}
        >
          {t('crawls.next')}
        </button>
      </div>
    </div>
  );
}

export function Crawls() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [tasks, setTasks] = useState<CrawlTask[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [form, setForm] = useState<StartForm>(EMPTY_FORM);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [handedOff, setHandedOff] = useState<Record<string, string>>({});

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const resp = await gw.call(CRAWL_CALLS.list, undefined, signal ? { signal } : {});
        if (signal?.aborted) return;
        setTasks(tasksOf(resp));
        setError(null);
      } catch (e) {
        if (!signal?.aborted) setError(e);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    const timer = setInterval(() => void reload(ctl.signal), POLL_MS);
    return () => {
      ctl.abort();
      clearInterval(timer);
    };
  }, [reload]);

  // Runs a task action; its failure is said in the panel.
  const act = async (call: string, payload: Record<string, unknown>) => {
    try {
      const resp = await gw.call(call, payload as Value);
      setError(null);
      await reload();
      return resp;
    } catch (e) {
      setError(e);
      return null;
    }
  };

  const start = async (e: React.FormEvent) => {
    e.preventDefault();
    const made = startRequest(form);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    const resp = await act(CRAWL_CALLS.start, made.request);
    if (resp) setForm(EMPTY_FORM);
  };

  return (
    <section className="crawls" data-loaded={tasks !== null}>
      <h2>{t('crawls.title')}</h2>
      {error !== null && <Notice error={presentError(error, t)} />}
      <form className="crawl-form" onSubmit={(e) => void start(e)}>
        <label>
          {t('crawls.seeds')}
          <textarea
            name="seeds"
            rows={2}
            placeholder={t('crawls.seedsPlaceholder')}
            value={form.seeds}
            onChange={(e) => setForm({ ...form, seeds: e.target.value })}
          />
        </label>
        <label>
          {t('crawls.maxPages')}
          <input
            name="max-pages"
            inputMode="numeric"
            value={form.maxPages}
            onChange={(e) => setForm({ ...form, maxPages: e.target.value })}
          />
        </label>
        <label>
          {t('crawls.rateLimit')}
          <input
            name="rate-limit"
            inputMode="numeric"
            value={form.rateLimit}
            onChange={(e) => setForm({ ...form, rateLimit: e.target.value })}
          />
        </label>
        <label className="check">
          <input
            type="checkbox"
            name="same-domain"
            checked={form.sameDomain}
            onChange={(e) => setForm({ ...form, sameDomain: e.target.checked })}
          />
          {t('crawls.sameDomain')}
        </label>
        {problem && <p className="form-problem">{t(problem)}</p>}
        <button type="submit" data-action="start-crawl">
          {t('crawls.start')}
        </button>
      </form>
      {tasks !== null && tasks.length === 0 && <p className="empty">{t('crawls.none')}</p>}
      <ul className="crawl-list">
        {tasks?.map((task) => {
          const can = actionsOf(task);
          return (
            <li key={task.id} className="crawl-task" data-task={task.id} data-state={task.state}>
              <div className="crawl-head">
                <button className="link" data-action="open-results" onClick={() => setOpen(open === task.id ? null : task.id)}>
                  {task.id}
                </button>
                <span className="crawl-state">{t(STATE_LABEL[task.state] ?? 'crawls.stateRunning')}</span>
                <span className="crawl-counts">
                  {t('crawls.counts', {
                    crawled: String(task.crawled),
                    max: String(task.maxPages),
                    queued: String(task.frontier),
                  })}
                </span>
                <span className="crawl-seed">{task.seeds[0] ?? ''}</span>
              </div>
              {task.error && task.state === 'failed' && <p className="crawl-error">{task.error}</p>}
              {can.login && (
                <p className="crawl-wall">
                  {t('crawls.loginWall', { url: task.loginWallUrl })}{' '}
                  <button
                    data-action="handoff"
                    onClick={() =>
                      void act(CRAWL_CALLS.handoff, { TaskId: task.id }).then((r) => {
                        if (r) setHandedOff((h) => ({ ...h, [task.id]: task.loginWallUrl }));
                      })
                    }
                  >
                    {t('crawls.logIn')}
                  </button>
                  <button data-action="login-done" onClick={() => void act(CRAWL_CALLS.loginDone, { id: task.id })}>
                    {t('crawls.loginDone')}
                  </button>
                  {handedOff[task.id] !== undefined && <span className="crawl-handed">{t('crawls.handedOff')}</span>}
                </p>
              )}
              {can.cancel && (
                <button className="danger" data-action="cancel" onClick={() => void act(CRAWL_CALLS.cancel, { id: task.id })}>
                  {t('crawls.cancel')}
                </button>
              )}
              {open === task.id && <Results task={task} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
