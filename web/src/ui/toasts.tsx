// Errors (and short notes) shown as toasts with their text.
import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';
import { ERR_SESSION_ENDED } from '../gateway/session';

interface Toast {
  id: number;
  text: string;
  kind: 'error' | 'info';
}

const ToastContext = createContext<(text: string, kind?: 'error' | 'info') => void>(() => undefined);

let nextId = 0;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const push = useCallback((text: string, kind: 'error' | 'info' = 'error') => {
    if (!text) return;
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
