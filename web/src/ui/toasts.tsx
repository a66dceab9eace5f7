// Errors (and short notes) shown as toasts with their text; an error the
// presenter knows is shown as its sentence in the user's language.
import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from 'react';
import { ERR_SESSION_ENDED } from '../gateway/session';
import { useT } from '../i18n';
import { presentError } from './errors';

interface Toast {
  id: number;
  text: string;
  kind: 'error' | 'info';
}

const ToastContext = createContext<(text: string, kind?: 'error' | 'info') => void>(() => undefined);

let nextId = 0;

export function ToastProvider({ children }: { children: ReactNode }) {
  // Read when a toast is pushed, so that the pushing function stays the
  // same across a change of language and the views' effects keep running.
  const translate = useT();
  const t = useRef(translate);
  t.current = translate;
  const [toasts, setToasts] = useState<Toast[]>([]);
  const push = useCallback((raw: string, kind: 'error' | 'info' = 'error') => {
    if (!raw) return;
    const text = kind === 'error' ? presentError(new Error(raw), t.current).sentence : raw;
    const id = ++nextId;
    setToasts((ts) => [...ts.slice(-4), { id, text, kind }]);
    setTimeout(() => setToasts((ts) => ts.filter((x) => x.id !== id)), kind === 'error' ? 8000 : 3000);
  }, []);
  return (
    <ToastContext.Provider value={push}>
      {children}
      <div className="toasts" role="status">
        {toasts.map((x) => (
          <div key={x.id} className={`toast toast-${x.kind}`} data-kind={x.kind}>
            {x.text}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast() {
  return useContext(ToastContext);
}

// The text of a failure, for a toast; empty (no toast) for a call the page
// dropped itself by ending its session.
export function errorText(e: unknown): string {
  if (e instanceof Error && e.message === ERR_SESSION_ENDED) return '';
  return e instanceof Error ? e.message : String(e);
}
