// A permission request, answered the same way wherever it waits: in the
// agent's conversation, on the board, or as a delegated child's request in
// its parent's conversation. Each call shows its tool, the file or command
// it names, the change a write or an edit would make (else its arguments),
// what an app registration asks for; then the three answers.
import { useContext, useEffect, useState } from 'react';
import { PROJECT_CALLS } from '../gateway/api';
import { useGateway } from '../gateway/context';
import { I18n, useT, type MessageKey } from '../i18n';
import {
  callTarget,
  permissionAnswer,
  proposedChange,
  shownCapabilities,
  type CapabilityRequest,
  type CapabilityRisk,
  type ProposedChange,
} from './approval_model';
import { callAction } from './call_actions';
import { MergeBox } from './merge_box';
import './approval.css';

// A tool call as a permission request lists it; a call that would register
// or install an app also carries what the registration preview found: the
// app's id, name and the capabilities it asks for (each with its risk and
// titles), or why it could not be read.
export interface PermissionCall {
  id?: string;
  callableId?: string;
  input?: string;
  appId?: string;
  appName?: string;
  permissions?: string[];
  capabilities?: CapabilityRequest[];
  permissionNote?: string;
}

const RISK_WORDS: Record<CapabilityRisk, MessageKey> = {
  low: 'conv.riskLow',
  medium: 'conv.riskMedium',
  high: 'conv.riskHigh',
  unknown: 'conv.riskUnknown',
};

function pretty(json: string): string {
  try {
    return JSON.stringify(JSON.parse(json), null, 2);
  } catch {
    return json;
  }
}

// A write's side before is the file as it is now, read from the project; a
// file that cannot be read (it does not exist yet) is shown as empty.
export function ProposedDiff({ change, projectId }: { change: ProposedChange; projectId: string }) {
  const gw = useGateway();
  const [before, setBefore] = useState<string | null>(change.before);
  useEffect(() => {
    if (change.before !== null) return;
    const ctl = new AbortController();
    gw.call<{ Content?: string } | null>(PROJECT_CALLS.read, { Path: change.path }, { target: projectId, signal: ctl.signal }).then(
      (r) => setBefore(r?.Content ?? ''),
      () => {
        if (!ctl.signal.aborted) setBefore('');
      },
    );
    return () => ctl.abort();
  }, [gw, change.before, change.path, projectId]);
  return (
    <div className="diff proposed" data-file={change.path} data-proposed="true">
      <div className="diff-head">
        <code>{change.path}</code>
      </div>
      {before !== null && <MergeBox before={before} after={change.after} />}
    </div>
  );
}

function AppRequest({ call }: { call: PermissionCall }) {
  const { t, locale } = useContext(I18n);
  if (!call.appId) {
    return (
      <p className="permission-app muted" data-field="permission-note">
        {call.permissionNote}
      </p>
    );
  }
  const caps = shownCapabilities(call, locale);
  return (
    <div className="permission-app" data-app={call.appId}>
      <p>{t('conv.appRequest', { name: call.appName || call.appId, id: call.appId })}</p>
      {caps.length === 0 ? (
        <p className="muted">{t('conv.appNoCapabilities')}</p>
      ) : (
        <ul data-field="capabilities">
          {caps.map((cap, i) => (
            <li key={`${i}:${cap.id}`} className={`capability risk-${cap.risk}`} data-capability={cap.id}>
              {cap.title !== cap.id && <span className="capability-title">{cap.title}</span>}
              <code>{cap.id}</code>
              <span className={`risk-badge risk-${cap.risk}`} data-risk={cap.risk}>
                {t(RISK_WORDS[cap.risk])}
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// A call named by what it does, its id below as a detail; a tool the page
// has no words for is named by its id alone.
export function CallName({ id }: { id: string }) {
  const t = useT();
  const action = callAction(id);
  return (
    <div className="call-name">
      <strong className="tool-name">{action ? t(action) : id}</strong>
      {action && (
        <code className="tool-id muted" translate="no">
          {id}
        </code>
      )}
    </div>
  );
}

// One call of a request: its tool, the file and the command, and the
// change it would make (the arguments where it makes none the page can
// show). Once answered, the file as it is now is no longer the side before:
// the change made shows with the turn's files.
function RequestedCall({ call, name, projectId, resolved }: { call: PermissionCall; name: string; projectId: string; resolved: boolean }) {
  const t = useT();
  const change = proposedChange(call.callableId ?? '', call.input ?? '');
  const target = callTarget(call.input ?? '');
  return (
    <div className="permission-call" data-callable={call.callableId ?? ''}>
      <CallName id={name} />
      {target.path && (!change || resolved) && (
        <div className="call-path" data-field="path">
          <span className="muted">{t('approval.path')}</span> <code>{target.path}</code>
        </div>
      )}
      {target.command && (
        <div className="call-command" data-field="command">
          <span className="muted">{t('approval.command')}</span>
          <pre className="command">{target.command}</pre>
        </div>
      )}
      {(call.appId || call.permissionNote) && <AppRequest call={call} />}
      {change ? (
        !resolved && <ProposedDiff change={change} projectId={projectId} />
      ) : (
        <details className="call-args">
          <summary>{t('conv.arguments')}</summary>
          <pre className="args">{pretty(call.input ?? '')}</pre>
        </details>
      )}
    </div>
  );
}

// The request and its three answers: allow once, always allow in this
// project, deny (with a reason the agent reads). `names` names a call as
// its step does, by call id; the program's id where none does. `guideId`
// marks the first answer for guides (every answer is the user's only).
// `ask` says who asks when it is not the agent itself (a delegated child).
export function PermissionRequest({
  calls,
  resolved,
  allowed,
  projectId,
  names = {},
  busy = false,
  guideId,
  ask,
  onAnswer,
}: {
  calls: PermissionCall[];
  resolved: boolean;
  allowed?: boolean | undefined;
  projectId: string;
  names?: Record<string, string>;
  busy?: boolean;
  guideId?: string | undefined;
  ask?: string | undefined;
  onAnswer: (json: string) => void;
}) {
  const t = useT();
  const [reason, setReason] = useState('');
  return (
    <div className="approval" data-approval={resolved ? 'answered' : 'open'}>
      <div className="approval-ask">{ask || t('conv.permissionAsk')}</div>
      {calls.map((c, i) => (
        <RequestedCall key={i} call={c} name={(c.id && names[c.id]) || c.callableId || ''} projectId={projectId} resolved={resolved} />
      ))}
      {resolved ? (
        <div className="resolved" data-allowed={allowed !== false}>
          {allowed === false ? t('conv.denied') : t('conv.allowed')}
        </div>
      ) : (
        <div className="decide">
          <div className="row wrap">
            <button data-action="allow" data-guide-id={guideId} data-user-only="true" disabled={busy} onClick={() => onAnswer(permissionAnswer('once'))}>
              {t('conv.allowOnce')}
            </button>
            <button data-action="allow-project" data-user-only="true" disabled={busy} onClick={() => onAnswer(permissionAnswer('project'))}>
              {t('conv.allowProject')}
            </button>
          </div>
          <div className="row wrap">
            <input name="deny-reason" value={reason} placeholder={t('conv.denyReason')} onChange={(e) => setReason(e.target.value)} />
            <button
              data-action="deny"
              className="danger"
              data-user-only="true"
              disabled={busy}
              onClick={() => onAnswer(permissionAnswer('deny', reason))}
            >
              {t('conv.deny')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
