// What the page does with the interface manager's requests, apart from the
// component that carries them out so that unit tests read it: the view a
// request opens, which elements only the user may operate, the answer a
// remote interaction gets, and the built-in tutorials.
import type { MessageKey } from '../i18n';
import type { Route } from './router';

// One request as the interface manager's event carries it.
export interface ControlEvent {
  Action?: string;
  Mode?: string;
  Category?: string;
  ProjectId?: string;
  AgentId?: string;
  Steps?: GuideStep[] | null;
  Interaction?: string;
  Text?: string;
  GuideId?: string;
  Tutorial?: Tutorial | null;
  AutoPlay?: boolean;
  TutorialId?: string;
}

export interface GuideStep {
  TargetGuideId: string;
  Title?: string;
  Body?: string;
  I18nTitleKey?: string;
  I18nBodyKey?: string;
}

export interface Tutorial {
  TutorialId: string;
  Title: string;
  Description?: string;
  Steps?: GuideStep[] | null;
}

// The view a request asks for, where the page has one.
export function routeOf(e: ControlEvent): Route | null {
  switch (e.Action) {
    case 'set_view':
      return e.Mode === 'conversation' ? { view: 'board' } : e.Mode === 'files' ? { view: 'workspace' } : null;
    case 'open_settings':
      // The model providers and pools are a view of their own.
      return e.Category === 'model' ? { view: 'models' } : { view: 'settings' };
    case 'switch_project':
      return e.ProjectId ? { view: 'project', projectId: e.ProjectId, pane: '' } : { view: 'workspace' };
    case 'focus_agent':
      return e.AgentId ? { view: 'agent', agentId: e.AgentId } : null;
    default:
      return null;
  }
}

// The elements an agent may never operate for the user: sending, the
// permission mode, an approval, a confirmation, saving settings. An
// element the page marks data-user-only is one too.
export const USER_ONLY_GUIDE_IDS: readonly string[] = [
  'composer.send',
  'composer.permission-mode',
  'board.allow',
  'board.approve',
  'board.answer',
  'toast.confirm',
  'settings.save',
];

export function isUserOnly(guideId: string, el: { dataset?: { userOnly?: string } } | null): boolean {
  return USER_ONLY_GUIDE_IDS.includes(guideId) || el?.dataset?.userOnly === 'true';
}

export const REMOTE_INTERACTIONS = ['click', 'focus', 'input', 'scroll_into_view', 'guide_progress'] as const;

// The answer reported for a remote interaction: "ok:<interaction>" once
// done, else "error:<reason>:<guide id>".
export function remoteAck(guideId: string, interaction: string, found: boolean, userOnly: boolean): string {
  if (userOnly) return `error:user-only:${guideId}`;
  if (!found && interaction !== 'guide_progress') return `error:not-found:${guideId}`;
  if (!(REMOTE_INTERACTIONS as readonly string[]).includes(interaction)) return `error:unknown-interaction:${guideId}`;
  return `ok:${interaction}`;
}

// The tutorials the page brings itself; "basics" plays at the first
// sign-in of a browser.
export const BUILTIN_TUTORIALS: readonly { id: string; title: MessageKey; steps: { target: string; title: MessageKey; body: MessageKey }[] }[] = [
  {
    id: 'basics',
    title: 'tour.basics',
    steps: [
      { target: 'board.needs', title: 'tour.needs.title', body: 'tour.needs.body' },
      { target: 'sidebar.agent-list', title: 'tour.agents.title', body: 'tour.agents.body' },
      { target: 'board.snapshot', title: 'tour.snapshot.title', body: 'tour.snapshot.body' },
    ],
  },
  {
    id: 'workflow',
    title: 'tour.workflow',
    steps: [
      { target: 'board.snapshot', title: 'tour.snapshot.title', body: 'tour.freeze.body' },
      { target: 'board.needs', title: 'tour.needs.title', body: 'tour.answer.body' },
    ],
  },
  {
    id: 'tools',
    title: 'tour.tools',
    steps: [{ target: 'board.needs', title: 'tour.permission.title', body: 'tour.permission.body' }],
  },
  {
    id: 'settings',
    title: 'tour.settings',
    steps: [
      { target: 'topbar.settings', title: 'tour.settings.title', body: 'tour.settings.body' },
      { target: 'topbar.models', title: 'tour.models.title', body: 'tour.models.body' },
    ],
  },
];

// The event with every member named "...ID" read as "...Id", at any depth,
// so that the page reads one spelling.
export function normalised(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(normalised);
  if (!v || typeof v !== 'object') return v;
  return Object.fromEntries(
    Object.entries(v as Record<string, unknown>).map(([k, x]) => [k.endsWith('ID') ? `${k.slice(0, -2)}Id` : k, normalised(x)]),
  );
}
