// A native panel's route as the registry describes it
// ("appmanager.panel_topology"): read once into the fields the tab shows.
export const TOPOLOGY_CALL = 'appmanager.panel_topology';

export interface PanelTopology {
  AppId: string;
  State: string;
  Generation: number;
  GatewayBase: string;
  PanelUrl: string;
  PluginListener: string;
  AuthNotes: string[];
  ExpectedCodes: string[];
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export function topologyOf(v: unknown): PanelTopology {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const gen = o.Generation;
  return {
    AppId: str(o.AppId),
    State: str(o.State),
    Generation: typeof gen === 'number' ? gen : typeof gen === 'bigint' ? Number(gen) : 0,
    GatewayBase: str(o.GatewayBase),
    PanelUrl: str(o.PanelUrl),
    PluginListener: str(o.PluginListener),
    AuthNotes: texts(o.AuthNotes),
    ExpectedCodes: texts(o.ExpectedCodes),
  };
}

// The states in which a native app's process is gone and only a load
// brings it back.
export function needsLoadAgain(runtime: string, state: string): boolean {
  return runtime === 'native' && (state === 'crashed' || state === 'failed');
}
