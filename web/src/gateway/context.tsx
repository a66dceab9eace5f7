// The one gateway session of a signed-in page, handed to every view through
// React's context: the shell provides it, views take it with useGateway;
// and the desktop host, for views that offer its services.
import { createContext, useContext, useMemo } from 'react';
import type { Gateway } from './api';
import { nativeHost, type NativeHost } from './native_host';

export const GatewayContext = createContext<Gateway | null>(null);

// The session of the signed-in page; only views under GatewayContext's
// provider may ask for it.
export function useGateway(): Gateway {
  const g = useContext(GatewayContext);
  if (!g) throw new Error('no gateway session');
  return g;
}

// The desktop host, or null outside the desktop window; read once per
// component.
export function useNativeHost(): NativeHost | null {
  return useMemo(() => nativeHost(), []);
}
