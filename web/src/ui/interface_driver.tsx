// The shell's side of the interface manager: it carries out the requests
// the manager sends (open a view or the settings, focus an agent, show a
// guide, operate an element marked with data-guide-id) and reports what
// happened back, including the user's own clicks on those elements. An
// element only the user may operate is never operated remotely: the
// request is answered "error:user-only:<guide id>". It also holds the
// guide overlay and the Help menu with the tutorials.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { CALLS, EVENTS } from '../gateway/api';
import { useGateway } from '../gateway/context';
import type { Value } from '../gateway/tbc';
import { useT, type MessageKey } from '../i18n';
import {
  BUILTIN_TUTORIALS,
  isUserOnly,
  normalised,
  remoteAck,
  routeOf,
  type ControlEvent,
  type GuideStep,
  type Tutorial,
} from './interface_control';
import { navigate, useRoute } from './router';
import { errorText, useToast } from './toasts';

const BASICS_PLAYED_KEY = 'qn.tutorial.basics';
const TARGET_CLASS = 'guide-target';

// A step as shown: a step from the catalogue keeps its keys, so that it is
// said in the page's language of the moment, also after a switch.
interface Shown {
  title: string;
  body: string;
  target: string;
  titleKey?: MessageKey | undefined;
  bodyKey?: MessageKey | undefined;
}

// How far the first sign-in's tour got: "at:<step>" while it plays (a
// reload goes on from there), anything else once it was closed or ended.
function basicsStep(stored: string | null): number | null {
  if (stored === null) return 0;
  const m = /^at:(\d+)$/.exec(stored);
  return m ? Number(m[1]) : null;
}

function byGuideId(id: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`[data-guide-id="${CSS.escape(id)}"]`);
}

// Types into an input as a user would, so that the view's own state sees it.
function typeInto(el: HTMLElement, text: string): void {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(el, text);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

// The guide shows in `guideSlot`, a place the shell keeps at the top of
// the view, so that it covers nothing the user works with.
export function InterfaceDriver({ guideSlot }: { guideSlot: HTMLElement | null }) {
  const gw = useGateway();
  const t = useT();
  const toast = useToast();
  const route = useRoute();
  const view = useRef(route.view);
  view.current = route.view;
  const [guide, setGuide] = useState<{ steps: Shown[]; at: number; tour?: string } | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [stored, setStored] = useState<Tutorial[]>([]);
  // Set while the page operates an element for a remote request, so that
  // the click is not reported as the user's.
  const remote = useRef(false);

  const report = useCallback(
    (kind: string, guideId: string, detail = '') => {
      gw.call(CALLS.reportInteraction, { Kind: kind, GuideId: guideId, View: view.current, ...(detail ? { Detail: detail } : {}) }).catch(
        () => undefined,
      );
    },
    [gw],
  );

  const stepsOf = useCallback(
    (steps: GuideStep[]): Shown[] =>
      steps.map((s) => ({
        target: s.TargetGuideId,
        title: s.Title ?? '',
        body: s.Body ?? '',
        titleKey: s.I18nTitleKey && t(s.I18nTitleKey as MessageKey) ? (s.I18nTitleKey as MessageKey) : undefined,
        bodyKey: s.I18nBodyKey && t(s.I18nBodyKey as MessageKey) ? (s.I18nBodyKey as MessageKey) : undefined,
      })),
    [t],
  );

  const playBuiltin = useCallback((id: string, at = 0) => {
    const tour = BUILTIN_TUTORIALS.find((x) => x.id === id);
    if (!tour) return;
    const steps = tour.steps.map((s) => ({ target: s.target, title: '', body: '', titleKey: s.title, bodyKey: s.body }));
    setGuide({ at: Math.min(at, steps.length - 1), steps, tour: id });
  }, []);

  // "basics" once per browser, from its first sign-in until it is closed
  // or ended; a reload meanwhile goes on where it was.
  const basicsShown = useRef(false);
  useEffect(() => {
    const at = basicsStep(localStorage.getItem(BASICS_PLAYED_KEY));
    if (at !== null) playBuiltin('basics', at);
  }, [playBuiltin]);
  useEffect(() => {
    if (guide?.tour === 'basics') {
      basicsShown.current = true;
      localStorage.setItem(BASICS_PLAYED_KEY, `at:${guide.at}`);
    } else if (basicsShown.current) {
      basicsShown.current = false;
      localStorage.setItem(BASICS_PLAYED_KEY, 'done');
    }
  }, [guide]);

  const interact = useCallback(
    (e: ControlEvent) => {
      const id = e.GuideId ?? '';
      const how = e.Interaction ?? '';
      const el = byGuideId(id);
      const userOnly = isUserOnly(id, el);
      const ack = remoteAck(id, how, !!el, userOnly);
      if (ack.startsWith('ok:') && el) {
        remote.current = true;
        try {
          if (how === 'click') el.click();
          else if (how === 'focus') el.focus();
          else if (how === 'input') typeInto(el, e.Text ?? '');
          else if (how === 'scroll_into_view') el.scrollIntoView({ block: 'center' });
        } finally {
          remote.current = false;
        }
      }
      if (how === 'guide_progress') setGuide((g) => (g && g.at + 1 < g.steps.length ? { ...g, at: g.at + 1 } : null));
      report('remote_ack', id, ack);
    },
    [report],
  );

  useEffect(() => {
    const sub = gw.onEvent(EVENTS.interfaceManager, (v: Value) => {
      const e = normalised(v) as ControlEvent;
      const to = routeOf(e);
      if (to) {
        navigate(to);
        return;
      }
      switch (e.Action) {
        case 'show_guide':
          setGuide({ at: 0, steps: stepsOf(e.Steps ?? []) });
          break;
        case 'hide_guide':
          setGuide(null);
          break;
        case 'interact':
          interact(e);
          break;
        case 'create_tutorial':
          if (e.AutoPlay && e.Tutorial) setGuide({ at: 0, steps: stepsOf(e.Tutorial.Steps ?? []) });
          break;
      }
    });
    return () => sub.close();
  }, [gw, stepsOf, interact]);

  // The user's own clicks on the elements guides point at.
  useEffect(() => {
    const on = (ev: MouseEvent) => {
      if (remote.current) return;
      const el = (ev.target as HTMLElement | null)?.closest?.<HTMLElement>('[data-guide-id]');
      if (el) report('click', el.dataset.guideId ?? '');
    };
    document.addEventListener('click', on, true);
    return () => document.removeEventListener('click', on, true);
  }, [report]);

  // The current step's element, marked and brought into view.
  const step = guide?.steps[guide.at];
  useEffect(() => {
    if (!step) return;
    const el = byGuideId(step.target);
    el?.classList.add(TARGET_CLASS);
    el?.scrollIntoView?.({ block: 'nearest' });
    return () => el?.classList.remove(TARGET_CLASS);
  }, [step]);

  const openHelp = async () => {
    setHelpOpen((o) => !o);
    try {
      const r = await gw.call<{ Accepted?: boolean; Tutorials?: Tutorial[] | null }>(CALLS.interfaceControl, {
        Action: 'tutorial_catalog',
      });
      setStored(((normalised(r?.Tutorials ?? []) as Tutorial[]) ?? []).filter((x) => x.TutorialId));
    } catch (e) {
      toast(errorText(e));
    }
  };

  const next = () => {
    if (!guide || !step) return;
    report('guide_progress', step.target, `${guide.at + 1}/${guide.steps.length}`);
    setGuide(guide.at + 1 < guide.steps.length ? { ...guide, at: guide.at + 1 } : null);
  };

  return (
    <>
      <div className="help">
        <button data-action="help" aria-expanded={helpOpen} onClick={() => void openHelp()}>
          {t('help.menu')}
        </button>
        {helpOpen && (
          <ul className="help-menu" role="menu">
            {BUILTIN_TUTORIALS.map((x) => (
              <li key={x.id}>
                <button
                  data-tutorial={x.id}
                  onClick={() => {
                    setHelpOpen(false);
                    playBuiltin(x.id);
                  }}
                >
                  {t(x.title)}
                </button>
              </li>
            ))}
            {stored.map((x) => (
              <li key={x.TutorialId}>
                <button
                  data-tutorial={x.TutorialId}
                  onClick={() => {
                    setHelpOpen(false);
                    setGuide({ at: 0, steps: stepsOf(x.Steps ?? []) });
                  }}
                >
                  {x.Title}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      {guide &&
        step &&
        guideSlot &&
        createPortal(
        <div className="guide" role="dialog" data-guide-target={step.target} data-guide-found={!!byGuideId(step.target)}>
          <strong>{step.titleKey ? t(step.titleKey) : step.title}</strong>
          {(step.bodyKey || step.body) && <div className="guide-body">{step.bodyKey ? t(step.bodyKey) : step.body}</div>}
          <div className="row">
            <span className="muted">{t('guide.step', { n: guide.at + 1, of: guide.steps.length })}</span>
            <span className="spacer" />
            <button data-action="guide-next" onClick={next}>
              {guide.at + 1 < guide.steps.length ? t('guide.next') : t('guide.done')}
            </button>
            <button data-action="guide-close" onClick={() => setGuide(null)}>
              {t('guide.close')}
            </button>
          </div>
        </div>,
          guideSlot,
        )}
    </>
  );
}
