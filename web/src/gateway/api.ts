// The typed calls the page makes, over one GatewaySession, and the HTTP
// sign-in that comes before it. Every call id and event kind the page uses
// is named here once (CALLS, AGENT_CALLS, EVENTS, AGENT_EVENTS), so a test
// can check them against the program's manifest.
import { GatewaySession, type CallOptions, type SessionOptions, type Subscription } from './session';
import { F64, type Value } from './tbc';

export const CALLS = {
  me: 'user.auth_me',
  listProjects: 'workspace.list_project',
  mount: 'workspace.mount',
  create: 'workspace.create',
  unmount: 'workspace.unmount',
  listAgents: 'workspace.list_agents',
  createAgent: 'workspace.create_agent',
  updateAgent: 'workspace.update_agent',
  deleteAgent: 'workspace.delete_agent',
  agentListState: 'workspace.agent_list_state',
  loadAgent: 'workspace.load_agent',
  // The account's preference table (the theme among them), read and saved whole.
  preferencesGet: 'workspace.preferences_get',
  preferencesSave: 'workspace.preferences_save',
  providerList: 'aimanager.provider_list',
  providerConfigure: 'aimanager.provider_configure',
  providerFetchModels: 'aimanager.provider_fetch_models',
  aggregatorList: 'aimanager.aggregator_list',
  aggregatorGet: 'aimanager.aggregator_get',
  subscribeService: 'wendrel.events.subscribe_service',
  subscribeInstance: 'wendrel.events.subscribe_instance',
  saveKindConfig: 'workspace.save_agent_kind_config',
  listAgentKinds: 'workspace.list_agent_kinds',
  modelList: 'aimanager.model_list',
  unitHealthList: 'aimanager.unit_health_list',
  providerResetHealth: 'aimanager.provider_reset_health',
  getKindConfig: 'workspace.get_agent_kind_config',
  pageLocale: 'user.page_locale',
  projectionGet: 'wendrel.projection.get',
  projectionWatch: 'wendrel.projection.watch',
  toastState: 'toast.state',
  toastDismiss: 'toast.dismiss',
  toastAction: 'toast.action',
  boardPromote: 'workbench.promote',
  boardSetHidden: 'workbench.set_hidden',
  boardSetPinned: 'workbench.set_pinned',
  boardSetFrozen: 'workbench.set_frozen',
  boardSetMaximized: 'workbench.set_maximized',
  boardReport: 'workbench.attention_report',
  interfaceControl: 'interfacemanager.control',
  reportInteraction: 'interfacemanager.report_interaction',
  scheduleCheck: 'scheduler.check',
  scheduleUpcoming: 'scheduler.upcoming',
  costList: 'aistats.cost_list',
  costConfigure: 'aistats.cost_configure',
  usageAggregates: 'aistats.aggregates',
  usageSeries: 'aistats.series',
  usageExport: 'aistats.export',
  usageCleanup: 'aistats.cleanup',
  usageRollup: 'aistats.rollup',
  listDiagnostics: 'oracle.list_diagnostics',
  computerUseScreenshot: 'computeruse.screenshot',
  computerUseListDisplays: 'computeruse.list_displays',
  computerUseListWindows: 'computeruse.list_windows',
  computerUseCapabilities: 'computeruse.capabilities',
  computerUseOcr: 'computeruse.ocr',
  computerUseSetupOcr: 'computeruse.setup_ocr',
  listPlugins: 'pluginhost.list_plugins',
  pluginLogs: 'pluginhost.plugin_logs',
  pluginLogPut: 'pluginhost.plugin_log_put',
  pluginDomPut: 'pluginhost.plugin_dom_put',
  mcpListServers: 'mcp.list_servers',
  mcpAddServer: 'mcp.add_server',
  mcpUpdateServer: 'mcp.update_server',
  mcpRemoveServer: 'mcp.remove_server',
  mcpConnect: 'mcp.connect',
  mcpDisconnect: 'mcp.disconnect',
  mcpDiscoverTools: 'mcp.discover_tools',
  mcpCallTool: 'mcp.call_tool',
  webSearchProviderList: 'websearch.provider_list',
  webSearchAccountList: 'websearch.account_list',
  webSearchAccountCreate: 'websearch.account_create',
  webSearchAccountUpdate: 'websearch.account_update',
  webSearchAccountDelete: 'websearch.account_delete',
  webSearchAccountActivate: 'websearch.account_activate',
  voiceListAccounts: 'voice.list_accounts',
  voiceCreateAccount: 'voice.create_account',
  voiceUpdateAccount: 'voice.update_account',
  voiceDeleteAccount: 'voice.delete_account',
  voiceActivateAccount: 'voice.activate_account',
  voiceSynthesize: 'voice.synthesize',
  voiceRecognize: 'voice.recognize',
  voiceGetNotifyConfig: 'voice.get_notify_config',
  voiceSetNotifyConfig: 'voice.set_notify_config',
  voiceClone: 'voice.clone',
  voiceDesign: 'voice.design',
  voiceGetHotwords: 'voice.get_hotwords',
  voiceSetHotwords: 'voice.set_hotwords',
  voiceDeleteHotwords: 'voice.delete_hotwords',
  voiceConfigExport: 'voice.config_export',
  voiceConfigImport: 'voice.config_import',
  imAccountCreate: 'im.account.create',
  imAccountUpdate: 'im.account.update',
  imAccountDelete: 'im.account.delete',
  imRouteList: 'im.route.list',
  imRouteSet: 'im.route.set',
  imRouteDelete: 'im.route.delete',
  imStatus: 'im.status',
  mediaListAccounts: 'media.list_accounts',
  mediaCreateAccount: 'media.create_account',
  mediaUpdateAccount: 'media.update_account',
  mediaDeleteAccount: 'media.delete_account',
  mediaActivateAccount: 'media.activate_account',
  mediaProviderModelSet: 'media.provider_model_set',
  browserList: 'browsermanager.list',
  browserCreate: 'browsermanager.create',
  browserOpen: 'browsermanager.open',
  browserNavigate: 'browsermanager.navigate',
  browserRemove: 'browsermanager.remove',
  browserExportCookies: 'browsermanager.export_cookies',
  browserImportCookies: 'browsermanager.import_cookies',
  appsList: 'appmanager.list',
  appsIconNames: 'appmanager.icon_names',
  appsComponentList: 'appmanager.component_list',
  appsRegister: 'appmanager.register',
  appsPluginLoad: 'appmanager.plugin_load',
  appsPluginUnload: 'appmanager.plugin_unload',
  appsInstallLocal: 'appmanager.install_local',
  appsAppExport: 'appmanager.app_export',
  // The developer loop of a project's app folder.
  devGenerate: 'appmanager.dev_generate',
  devGate: 'appmanager.dev_gate',
  registerProject: 'appmanager.register_project',
  reloadProject: 'appmanager.reload_project',
  appsGet: 'appmanager.get',
  hostProtocol: 'appmanager.host_protocol',
  devGuide: 'appmanager.dev_guide',
  appsUnregister: 'appmanager.unregister',
  appsRetryCleanup: 'appmanager.retry_cleanup',
  appsReload: 'appmanager.reload',
} as const;

// The plug-in host's watched component: every known plug-in's descriptor.
export const PLUGINS_COMPONENT = { actorPath: 'pluginhost', component: 'Plugins' } as const;

// The browser registry's watched component: its named instances.
export const BROWSER_INSTANCES = { actorPath: 'browsermanager', component: 'Instances' } as const;
// The app registry's audit trail, projected to administrators.
export const APPS_AUDIT_COMPONENT = { actorPath: 'appmanager', component: 'AuditRecords' } as const;

// The board's watched component: the workbench's layout as it stands.
export const BOARD_SNAPSHOT = { actorPath: 'workbench', component: 'Snapshot' } as const;

// The calls a project answers itself (sent to the project's actor id).
export const PROJECT_CALLS = {
  gitStatus: 'project.git_status',
  gitConfigGet: 'project.git_config_get',
  gitConfigSet: 'project.git_config_set',
  worktreeCreate: 'project.worktree_create',
  read: 'project.read',
  readBase64: 'project.read_base64',
  wikiListCards: 'project.wiki_list_cards',
  wikiGetCard: 'project.wiki_get_card',
  wikiSearchContent: 'project.wiki_search_card_content',
  wikiCreateCard: 'project.wiki_create_card',
  wikiEditCard: 'project.wiki_edit_card',
  wikiHierarchy: 'project.wiki_get_card_hierarchy',
  wikiConceptTree: 'project.wiki_get_concept_tree',
  wikiGetStarred: 'project.wiki_get_starred',
  wikiSetStarred: 'project.wiki_set_starred',
  wikiOpenCards: 'project.wiki_get_open_cards',
  wikiOpenCard: 'project.wiki_open_card',
  wikiCloseCard: 'project.wiki_close_card',
  list: 'project.list',
  glob: 'project.glob',
  grep: 'project.grep',
  watchFile: 'project.watch_file',
  worktreeList: 'project.worktree_list',
  worktreeBindings: 'project.worktree_agent_bindings',
  listTimers: 'project.wiki_list_timers',
  toggleTimer: 'project.wiki_toggle_timer',
  triggerTimer: 'project.wiki_trigger_timer_card',
  timerRuns: 'project.wiki_timer_runs',
} as const;

// The workspace's git service, for the git pane: each call names its
// repository by the project's actor id, and optionally one of its
// worktrees.
export const GIT_CALLS = {
  log: 'workspace.git_log',
  diff: 'workspace.git_diff',
  show: 'workspace.git_show',
  add: 'workspace.git_add',
  reset: 'workspace.git_reset',
  discard: 'workspace.git_discard',
  commit: 'workspace.git_commit',
  push: 'workspace.git_push',
  pull: 'workspace.git_pull',
  branch: 'workspace.git_branch',
  checkout: 'workspace.git_checkout',
  stashList: 'workspace.git_stash_list',
  stashPop: 'workspace.git_stash_pop',
  stashDrop: 'workspace.git_stash_drop',
} as const;

// The project's workflow calls (sent to the project's actor id): its cards
// listed flat, a map's frontier, templates and their runs.
export const WORKFLOW_CALLS = {
  listCards: 'project.wiki_list_cards',
  getCard: 'project.wiki_get_card',
  frontier: 'project.wiki_frontier',
  templateSave: 'project.wiki_template_save',
  templateInstantiate: 'project.wiki_template_instantiate',
  listTemplates: 'project.wiki_list_templates',
  templateRuns: 'project.wiki_list_template_runs',
  // The user's decisions: a gate card, and a worker's result.
  gateApprove: 'workspace.gate_approve',
  gateReject: 'workspace.gate_reject',
  agentReview: 'workspace.agent_review',
} as const;

// A project's events, by instance: a card written, with its id; a file
// changed in a watched folder, with its path.
export const PROJECT_EVENTS = {
  cardChanged: { service: 'project', kind: 'card_changed' },
  fileChanged: { service: 'project', kind: 'file_changed' },
} as const;

// The calls an agent answers itself (sent to the agent's actor id).
export const AGENT_CALLS = {
  chatSubmit: 'chat_submit',
  turnsList: 'turns_list',
  status: 'agent_status',
  answer: 'turn_answer',
  pause: 'turn_pause',
  resume: 'turn_resume',
  cancel: 'turn_cancel',
  setPermissionMode: 'permission_mode_set',
  configure: 'agent_configure',
  fork: 'session_fork',
  importSession: 'session_import',
  undo: 'session_undo',
  exportRange: 'session_export_range',
  workflowStart: 'workflow_start',
  workflowStop: 'workflow_stop',
  workflowPauseAll: 'workflow_pause_all',
  memorySnapshot: 'memory_snapshot',
  memoryForget: 'memory_forget',
  componentList: 'component_list',
  componentMount: 'component_mount',
  componentUnmount: 'component_unmount',
  componentSetEnabled: 'component_set_enabled',
} as const;

export const EVENTS = {
  agentListState: { service: 'workspace', kind: 'agent_list_state' },
  agentsChanged: { service: 'workspace', kind: 'agents_changed' },
  mounts: { service: 'workspace', kind: 'mounts' },
  toastAdded: { service: 'toast', kind: 'toast.card_added' },
  toastRemoved: { service: 'toast', kind: 'toast.card_removed' },
  toastAction: { service: 'toast', kind: 'toast.action_triggered' },
  interfaceManager: { service: 'interfacemanager', kind: 'interface_manager_event' },
  diagnostic: { service: 'oracle', kind: 'diagnostic' },
  mcpServerStatus: { service: 'mcp', kind: 'mcp.server_status' },
  browserManager: { service: 'browsermanager', kind: 'browser_manager_event' },
  appLifecycle: { service: 'appmanager', kind: 'app_lifecycle' },
} as const;

// The shell service's terminal sessions, for the Terminal pane.
export const SHELL_CALLS = {
  open: 'shell.session_open',
  write: 'shell.session_write',
  resize: 'shell.session_resize',
  fetch: 'shell.session_fetch',
  close: 'shell.session_close',
} as const;

export const SHELL_OUTPUT = { service: 'shell', kind: 'shell.session_output' } as const;

// The SSH manager's saved hosts, shell sessions and remote files, for the
// Remote hosts view.
export const SSH_CALLS = {
  hostList: 'sshmanager.host_list',
  hostCreate: 'sshmanager.host_create',
  hostUpdate: 'sshmanager.host_update',
  hostRemove: 'sshmanager.host_remove',
  folderCreate: 'sshmanager.folder_create',
  folderRename: 'sshmanager.folder_rename',
  folderReorder: 'sshmanager.folder_reorder',
  folderRemove: 'sshmanager.folder_remove',
  commandList: 'sshmanager.command_list',
  commandCreate: 'sshmanager.command_create',
  commandUpdate: 'sshmanager.command_update',
  commandRemove: 'sshmanager.command_remove',
  historyList: 'sshmanager.history_list',
  sessionList: 'sshmanager.session_list',
  shellOpen: 'sshmanager.shell_open',
  shellClose: 'sshmanager.shell_close',
  shellInput: 'sshmanager.shell_input',
  shellResize: 'sshmanager.shell_resize',
  shellStream: 'sshmanager.shell_stream',
  fileList: 'sshmanager.file_list',
  fileRead: 'sshmanager.file_read',
  fileWrite: 'sshmanager.file_write',
  fileMkdir: 'sshmanager.file_mkdir',
  fileDelete: 'sshmanager.file_delete',
  fileRename: 'sshmanager.file_rename',
  fileChmod: 'sshmanager.file_chmod',
  download: 'sshmanager.download',
  upload: 'sshmanager.upload',
  tunnelOpen: 'sshmanager.tunnel_open',
  tunnelClose: 'sshmanager.tunnel_close',
  tunnelList: 'sshmanager.tunnel_list',
  exec: 'sshmanager.exec',
  statusGet: 'sshmanager.status_get',
  hostKeyGet: 'sshmanager.host_key_get',
  hostKeyTrust: 'sshmanager.host_key_trust',
} as const;

export const SSH_EVENTS = { session: { service: 'sshmanager', kind: 'ssh_manager_event' } } as const;

// The glasses link: pairing, the live session and what the wearer said.
export const GLASS_CALLS = {
  bootstrap: 'glass_interact.bootstrap',
  sessionGetState: 'glass_interact.session_get_state',
  debugState: 'glass_interact.debug_state',
  debugSimulate: 'glass_interact.debug_simulate',
} as const;

export const GLASS_EVENTS = {
  online: { service: 'glass_interact', kind: 'glass.online' },
  offline: { service: 'glass_interact', kind: 'glass.offline' },
  replaced: { service: 'glass_interact', kind: 'glass.replaced' },
  reconnected: { service: 'glass_interact', kind: 'glass.reconnected' },
  hudUpdate: { service: 'glass_interact', kind: 'glass.hud.update' },
  transcript: { service: 'glass_interact', kind: 'glass.transcript' },
  render: { service: 'glass_interact', kind: 'glass.render' },
  speak: { service: 'glass_interact', kind: 'glass.speak' },
  eventEnqueued: { service: 'glass_interact', kind: 'glass.event.enqueued' },
  eventDelivered: { service: 'glass_interact', kind: 'glass.event.delivered' },
  eventCompleted: { service: 'glass_interact', kind: 'glass.event.completed' },
} as const;

// The cloud account, the cloud content store and the plug-in store.
export const EXT_CALLS = {
  cloudStatus: 'cloudaccount.status',
  cloudLink: 'cloudaccount.link',
  cloudUnlink: 'cloudaccount.unlink',
  cloudSync: 'cloudaccount.sync',
  contentSearch: 'cloudaccount.content_search',
  contentDetail: 'cloudaccount.content_detail',
  contentInstall: 'cloudaccount.content_install',
  storeIndex: 'storeclient.index',
  storeInstall: 'storeclient.install',
  storeConfigGet: 'storeclient.config_get',
  storeConfigSet: 'storeclient.config_set',
} as const;

// The data-store profiles and the client that browses and queries them.
export const DB_CALLS = {
  profileSave: 'dbmanager.profile_save',
  profileList: 'dbmanager.profile_list',
  profileGet: 'dbmanager.profile_get',
  profileRemove: 'dbmanager.profile_remove',
  dialTest: 'dbclient.dial_test',
  tree: 'dbclient.tree',
  read: 'dbclient.read',
  query: 'dbclient.query',
  describe: 'dbclient.describe',
  close: 'dbclient.close',
  objectList: 'dbclient.object_list',
  objectRead: 'dbclient.object_read',
  objectWrite: 'dbclient.object_write',
  objectDelete: 'dbclient.object_delete',
  objectMkdir: 'dbclient.object_mkdir',
  objectStat: 'dbclient.object_stat',
} as const;

// The reverse-tunnel instances that publish local ports through a relay.
export const FRP_CALLS = {
  list: 'frpmanager.list',
  get: 'frpmanager.get',
  create: 'frpmanager.create',
  update: 'frpmanager.update',
  remove: 'frpmanager.remove',
  start: 'frpmanager.start',
  stop: 'frpmanager.stop',
  detect: 'frpmanager.detect',
} as const;

// The puppet editor: the document, its history, parameters and assets.
export const PUPPET_CALLS = {
  snapshot: 'puppet.document.snapshot',
  revisionLog: 'puppet.revision.log',
  edit: 'puppet.edit',
  paramList: 'puppet.param.list',
  assetList: 'puppet.asset.list',
  assetCommit: 'puppet.asset.commit',
  assetReject: 'puppet.asset.reject',
  revertTo: 'puppet.document.revert_to',
  capture: 'puppet.viewport.capture',
} as const;

// An agent's own events, by instance.
export const AGENT_EVENTS = {
  step: { service: 'agent', kind: 'step' },
  turn: { service: 'agent', kind: 'turn' },
} as const;

export const PERMISSION_MODES = ['permission', 'auto', 'allow-all', 'autopilot', 'yolo'] as const;
export type PermissionMode = (typeof PERMISSION_MODES)[number];

// A kind of agent as the workspace configures it: the tools its agents
// run without asking, among others.
export interface AgentKindConfig {
  Kind: string;
  DisplayName?: string;
  AutoAllowTools?: string[] | null;
}

// What a stored provider key is shown as; sent back unchanged, it keeps
// the stored key.
export const HIDDEN_KEY = '********';

export interface ProjectRef {
  Name: string;
  Path: string;
  Root: boolean;
  ActorId?: string;
  System?: boolean;
}

export interface AgentRef {
  Id: string;
  ActorId: string;
  ProjectId: string;
  DisplayName: string;
  AgentKind: string;
  Status?: string;
  LoadState?: string;
  Title?: string;
  Primary?: ModelSlot | null;
  // The actor id of the agent that delegated to this one.
  ParentAgentId?: string;
  // The task card the agent works on, as it last said.
  Mode?: { BoundTaskCardId?: string } | null;
}

export interface AgentListItem {
  ActorId?: string;
  AgentId?: string;
  Status?: string;
  [key: string]: Value | undefined;
}

// The workspace's live list of agents: everything when Full, else the
// items that changed since the version before.
export interface AgentListState {
  Version?: number;
  Full?: boolean;
  Items?: AgentListItem[] | null;
  // Why the program's data folder refuses writes; absent while it takes them.
  DataFolderRefusal?: string;
}

// A kind of agent the workspace offers; only the user-creatable ones may
// be created from the page.
export interface AgentKindInfo {
  Kind: string;
  DisplayName?: string;
  UserCreatable?: boolean;
  SystemManaged?: boolean;
}

// One model the providers offer, under the first provider that has it.
export interface ModelInfo {
  Id: string;
  Provider: string;
}

// What an agent's model slot names: a pool, or one provider's model.
export type ModelRef =
  | { kind: 'aggregator'; AggregatorID: string }
  | { kind: 'unit'; Unit: { model: string; provider: string } };

export interface ModelSlot {
  Candidates: ModelRef[];
}

// A unit that is not plainly healthy: cooling down until CooldownUntil
// (Unix seconds), or disabled until the user ends it.
// One model's prices per million tokens, as "aistats.cost_list" answers
// them; a cache-write price of 0 means twice the input price, a tier's
// price of 0 the base price.
export interface CostTier {
  InputTokensAbove: number;
  CostInput: number;
  CostOutput: number;
  CostCacheRead: number;
  CostCacheWrite?: number;
}
export interface CostRate {
  Provider: string;
  Model: string;
  Version?: number;
  UpdatedAt?: string;
  CostInput: number;
  CostOutput: number;
  CostCacheRead: number;
  CostCacheWrite?: number;
  Tiers?: CostTier[] | null;
}

export interface UnitHealth {
  Id: string;
  Model: string;
  ProviderName: string;
  HealthState?: string;
  HealthReason?: string;
  CooldownUntil?: number;
  ConsecutiveFailures?: number;
  RecoveryMode?: string;
}

// Its id keeps its capitals on the wire.
export interface ProjectWorktree {
  ID: string;
  Name: string;
  Path: string;
  Branch: string;
  Status?: string;
}

// An agent bound to one of its project's worktrees.
export interface WorktreeBinding {
  AgentActorID: string;
  WorktreeID: string;
  WorktreePath?: string;
  Branch?: string;
  Status?: string;
  Name?: string;
}

export interface ProviderModel {
  Name: string;
  MaxContextLength?: number;
  ProbeState?: string;
  ProbeError?: string;
}

export interface Provider {
  Name: string;
  Kind: string;
  Endpoint: string;
  Models: ProviderModel[] | null;
  AuthToken?: string;
  HasAuthToken?: boolean;
  HealthState?: string;
  HealthReason?: string;
  CooldownUntil?: number;
  Disabled?: boolean;
}

export interface PoolUnit {
  Id: string;
  Model: string;
  ProviderName: string;
}

export interface Pool {
  Id: string;
  Name: string;
  UnitCount?: number;
  Units?: PoolUnit[] | null;
  Disabled?: boolean;
}

export interface GitFileStatus {
  Path: string;
  Staging: string;
  Worktree: string;
}

// A project's working tree as git sees it; IsGit false for a folder
// outside any repository.
export interface GitStatus {
  Branch?: string;
  MainBranch?: string;
  Files?: GitFileStatus[] | null;
  IsGit?: boolean;
}

// A read of a file's lines: StartLine is 1-based, Truncated says lines
// are left after the window.
export interface FileRead {
  Content: string;
  TotalLines: number;
  StartLine: number;
  NumLines: number;
  Truncated: boolean;
  Note?: string;
}

export interface GrepMatch {
  File: string;
  Line: number;
  Content: string;
}

// A project's "file_changed" event: the path relative to its root and
// what happened ("create", "write", "remove", "rename"), or, for a burst
// of changes in one folder, the folder ("" for the root) and "folder".
export interface FileChanged {
  Path: string;
  Kind: string;
}
export const FOLDER_CHANGED = 'folder';

export interface GitCommitInfo {
  Hash: string;
  Short: string;
  Message: string;
  Author: string;
  Email?: string;
  // Unix seconds in a log, RFC 3339 in a commit shown.
  When: string;
  Parents?: string[] | null;
}

export interface GitBranchInfo {
  Name: string;
  Current?: boolean;
  Hash?: string;
  IsRemote?: boolean;
  Remote?: string;
}

export interface GitStashInfo {
  Index: number;
  Message: string;
  Hash?: string;
  When?: string;
}

// A file a commit touched: its status letter (A, M, D, R...).
export interface GitShowFile {
  Path: string;
  Status: string;
  OldPath?: string;
}

export interface SignedIn {
  token: string;
  username: string;
}

export class SignInError extends Error {}

// POST /api/user.auth_login with the account's name and password.
export async function signIn(base: string, username: string, password: string): Promise<SignedIn> {
  const r = await fetch(`${base}/api/user.auth_login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ Username: username, Password: password }),
  });
  const text = await r.text();
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    body = null;
  }
  if (!r.ok) {
    const msg =
      body && typeof body === 'object' && 'error' in body ? String((body as { error: unknown }).error) : text.trim();
    throw new SignInError(msg || `${r.status}`);
  }
  const token = body && typeof body === 'object' && 'Token' in body ? String((body as { Token: unknown }).Token) : '';
  if (!token) throw new SignInError('no token in the answer');
  return { token, username };
}

// POST /api/user.page_locale, answered before signing in: the program's
// `locale` setting ("en-US", "zh-CN"), and whether the first administrator
// has a password yet.
async function pageFacts(base: string): Promise<{ Locale?: unknown; AdminPasswordSet?: unknown }> {
  const r = await fetch(`${base}/api/${CALLS.pageLocale}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{}',
  });
  if (!r.ok) throw new Error(`${r.status}`);
  const body: unknown = await r.json();
  return body && typeof body === 'object' ? (body as { Locale?: unknown; AdminPasswordSet?: unknown }) : {};
}

export async function programLocale(base: string): Promise<string> {
  const facts = await pageFacts(base);
  return facts.Locale !== undefined ? String(facts.Locale) : '';
}

// Whether the first administrator still has no password: only then does
// the sign-in page say how to give it one. An answer without the fact (an
// older program) counts as set, so no stale hint is shown.
export async function adminPasswordMissing(base: string): Promise<boolean> {
  const facts = await pageFacts(base);
  return facts.AdminPasswordSet === false;
}

function items<T>(v: Value): T[] {
  if (v && typeof v === 'object' && 'Items' in v) return ((v as { Items: Value }).Items as unknown as T[] | null) ?? [];
  return [];
}

export class Gateway {
  readonly session: GatewaySession;

  constructor(opts: SessionOptions) {
    this.session = new GatewaySession(opts);
  }

  call<T = Value>(callId: string, payload?: Value, opts?: CallOptions): Promise<T> {
    return this.session.call<T>(callId, payload, opts);
  }

  // A service's events of one kind; each item's payload is handed on. The
  // subscription outlives a restart of the program.
  onEvent(ev: { service: string; kind: string }, onItem: (v: Value) => void, onResubscribed?: () => void): Subscription {
    return this.session.subscribe(
      CALLS.subscribeService,
      { serviceName: ev.service, kind: ev.kind },
      { onItem, survivesEnd: true, ...(onResubscribed ? { onResubscribed } : {}) },
    );
  }

  // An agent's events of one kind.
  onAgentEvent(
    agentId: string,
    kind: string,
    on: { item: (v: Value) => void; resubscribed?: () => void; error?: (e: Error) => void },
  ): Subscription {
    return this.session.subscribe(
      CALLS.subscribeInstance,
      { actorId: agentId, kind },
      {
        onItem: on.item,
        ...(on.resubscribed ? { onResubscribed: on.resubscribed } : {}),
        ...(on.error ? { onError: on.error } : {}),
      },
    );
  }

  // A component an actor projects: each value as it changes, from the
  // first one on.
  watchComponent(
    target: { actorPath: string; component: string },
    onItem: (v: Value) => void,
    onResubscribed?: () => void,
  ): Subscription {
    return this.session.subscribe(
      CALLS.projectionWatch,
      { actorPath: target.actorPath, component: target.component },
      { onItem, survivesEnd: true, ...(onResubscribed ? { onResubscribed } : {}) },
    );
  }
  component<T = Value>(target: { actorPath: string; component: string }, signal?: AbortSignal): Promise<T> {
    return this.call<T>(
      CALLS.projectionGet,
      { actorPath: target.actorPath, component: target.component },
      signal ? { signal } : {},
    );
  }

  agentCall<T = Value>(agentId: string, callId: string, payload?: Value, signal?: AbortSignal): Promise<T> {
    return this.call<T>(callId, payload ?? {}, { target: agentId, ...(signal ? { signal } : {}) });
  }

  // An agent's history up to and with a turn, as a new agent takes it:
  // its floats kept as such, since it goes back to the program unchanged.
  forkSession(agentId: string, turnId: string): Promise<Value> {
    return this.call(AGENT_CALLS.fork, { AtTurnId: turnId }, { target: agentId, keepFloats: true });
  }
  // Replaces an agent's whole history with one read from an agent (a
  // fork's) or from a file (an exported range).
  importSession(agentId: string, history: Value): Promise<Value> {
    return this.call(AGENT_CALLS.importSession, history, { target: agentId });
  }
  // The newest `limit` turns of an agent's history, with their steps, kept
  // exactly as they came for an import.
  exportRange(agentId: string, limit: number): Promise<Value> {
    return this.call(AGENT_CALLS.exportRange, { Limit: limit }, { target: agentId, keepFloats: true });
  }
  async projects(signal?: AbortSignal): Promise<ProjectRef[]> {
    return items<ProjectRef>(await this.call(CALLS.listProjects, undefined, signal ? { signal } : {}));
  }
  mount(path: string, name: string): Promise<ProjectRef> {
    return this.call<ProjectRef>(CALLS.mount, { Path: path, Name: name });
  }
  // A new project in a new folder `Name` inside `Path`, scaffolded as an
  // app of `AppKind` ("dev-app" or "zarvoapp").
  createProject(req: { Path: string; Name: string; AppKind: string }): Promise<ProjectRef> {
    return this.call<ProjectRef>(CALLS.create, { Path: req.Path, Name: req.Name, AppKind: req.AppKind });
  }
  unmount(projectId: string): Promise<Value> {
    return this.call(CALLS.unmount, { ProjectId: projectId });
  }
  async agents(projectId?: string, signal?: AbortSignal): Promise<AgentRef[]> {
    return items<AgentRef>(
      await this.call(CALLS.listAgents, projectId ? { ProjectId: projectId } : {}, signal ? { signal } : {}),
    );
  }
  // The live list as the workspace holds it now, whole.
  agentListState(signal?: AbortSignal): Promise<AgentListState> {
    return this.call<AgentListState>(CALLS.agentListState, {}, signal ? { signal } : {});
  }
  // A new agent of `kind`; `primary` replaces the kind's main model, and
  // `worktreeId` binds it to that worktree of its project.
  createAgent(
    projectId: string,
    displayName: string,
    kind: string,
    opts: { primary?: ModelSlot; worktreeId?: string } = {},
  ): Promise<AgentRef> {
    return this.call<AgentRef>(CALLS.createAgent, {
      ProjectId: projectId,
      DisplayName: displayName,
      AgentKind: kind,
      ...(opts.primary ? { Primary: opts.primary as unknown as Value } : {}),
      ...(opts.worktreeId ? { WorktreeID: opts.worktreeId } : {}),
    });
  }
  async agentKinds(signal?: AbortSignal): Promise<AgentKindInfo[]> {
    return items<AgentKindInfo>(await this.call(CALLS.listAgentKinds, undefined, signal ? { signal } : {}));
  }
  async models(signal?: AbortSignal): Promise<ModelInfo[]> {
    return items<ModelInfo>(await this.call(CALLS.modelList, undefined, signal ? { signal } : {}));
  }
  // A worktree of the project on a new branch from the repository's HEAD.
  createWorktree(projectId: string, branch: string): Promise<ProjectWorktree> {
    return this.call<ProjectWorktree>(PROJECT_CALLS.worktreeCreate, { Name: branch, BaseRef: '' }, { target: projectId });
  }
  // The model prices, by provider, then model.
  async costList(signal?: AbortSignal): Promise<CostRate[]> {
    const r = (await this.call(CALLS.costList, {}, signal ? { signal } : {})) as { Rates?: CostRate[] | null } | null;
    return r?.Rates ?? [];
  }
  // Sets one model's prices (administrators only); the service stamps the
  // version and time. Prices go as floats, whole ones too.
  async configureCost(rate: CostRate): Promise<number> {
    const f = (n: number | undefined) => new F64(n ?? 0);
    const Rate: Value = {
      Provider: rate.Provider,
      Model: rate.Model,
      CostInput: f(rate.CostInput),
      CostOutput: f(rate.CostOutput),
      CostCacheRead: f(rate.CostCacheRead),
      CostCacheWrite: f(rate.CostCacheWrite),
      Tiers: (rate.Tiers ?? []).map((t) => ({
        InputTokensAbove: t.InputTokensAbove,
        CostInput: f(t.CostInput),
        CostOutput: f(t.CostOutput),
        CostCacheRead: f(t.CostCacheRead),
        CostCacheWrite: f(t.CostCacheWrite),
      })),
    };
    const r = (await this.call(CALLS.costConfigure, { Rate })) as { Version?: number } | null;
    return r?.Version ?? 0;
  }
  async unitHealth(signal?: AbortSignal): Promise<UnitHealth[]> {
    return items<UnitHealth>(await this.call(CALLS.unitHealthList, undefined, signal ? { signal } : {}));
  }
  // Ends the provider's cooldown or disabled state; the manager answers a
  // refusal in the answer's Error, not as a failed call.
  async resetProviderHealth(name: string): Promise<void> {
    const r = (await this.call(CALLS.providerResetHealth, { ProviderName: name })) as { Ok?: boolean; Error?: string } | null;
    if (!r?.Ok) throw new Error(r?.Error || CALLS.providerResetHealth);
  }
  // Agents are named by their workspace id (Id), not their actor id.
  renameAgent(agentId: string, displayName: string): Promise<AgentRef> {
    return this.call<AgentRef>(CALLS.updateAgent, { AgentId: agentId, DisplayName: displayName });
  }
  // An agent runs only once loaded (the program loads them on demand, and
  // after a restart none is); loading a loaded one is harmless.
  loadAgent(agentId: string, signal?: AbortSignal): Promise<AgentRef> {
    return this.call<AgentRef>(CALLS.loadAgent, { AgentId: agentId }, signal ? { signal } : {});
  }
  deleteAgent(agentId: string): Promise<Value> {
    return this.call(CALLS.deleteAgent, { AgentId: agentId });
  }
  gitStatus(projectId: string, signal?: AbortSignal): Promise<GitStatus> {
    return this.call<GitStatus>(PROJECT_CALLS.gitStatus, {}, { target: projectId, ...(signal ? { signal } : {}) });
  }
  // A setting of the project's repository as git reads it ("" when unset),
  // and one written to the repository's own settings.
  async gitConfigGet(projectId: string, key: string, signal?: AbortSignal): Promise<string> {
    const r = await this.call<{ Value?: string } | null>(PROJECT_CALLS.gitConfigGet, { Key: key }, { target: projectId, ...(signal ? { signal } : {}) });
    return r?.Value ?? '';
  }
  async gitConfigSet(projectId: string, key: string, value: string): Promise<void> {
    await this.call(PROJECT_CALLS.gitConfigSet, { Key: key, Value: value }, { target: projectId });
  }
  // A workspace git call on a project's repository. The project's id goes
  // as "ProjectId": without it the service takes the first mount.
  git<T = Value>(callId: string, projectId: string, payload: Record<string, Value> = {}, signal?: AbortSignal): Promise<T> {
    return this.call<T>(callId, { ProjectId: projectId, ...payload }, signal ? { signal } : {});
  }
  async gitLog(projectId: string, limit: number, signal?: AbortSignal): Promise<GitCommitInfo[]> {
    const r = await this.git<{ Commits?: GitCommitInfo[] | null } | null>(GIT_CALLS.log, projectId, { Limit: limit }, signal);
    return r?.Commits ?? [];
  }
  // The unified diff of a file's uncommitted work, or with `commit` of
  // that commit against `base` (its parent when base is empty).
  async gitDiff(projectId: string, file: string, commit = '', base = '', signal?: AbortSignal): Promise<string[]> {
    const r = await this.git<{ Diff?: string[] | null } | null>(
      GIT_CALLS.diff,
      projectId,
      { FilePath: file, CommitHash: commit, ...(base ? { BaseCommitHash: base } : {}) },
      signal,
    );
    return r?.Diff ?? [];
  }
  async gitShow(projectId: string, ref: string, signal?: AbortSignal): Promise<{ Commit?: GitCommitInfo; Files?: GitShowFile[] | null }> {
    return (await this.git<{ Commit?: GitCommitInfo; Files?: GitShowFile[] | null } | null>(GIT_CALLS.show, projectId, { Ref: ref }, signal)) ?? {};
  }
  async gitBranches(projectId: string, signal?: AbortSignal): Promise<GitBranchInfo[]> {
    const r = await this.git<{ Branches?: GitBranchInfo[] | null } | null>(GIT_CALLS.branch, projectId, {}, signal);
    return r?.Branches ?? [];
  }
  async gitStashes(projectId: string, signal?: AbortSignal): Promise<GitStashInfo[]> {
    const r = await this.git<{ Stashes?: GitStashInfo[] | null } | null>(GIT_CALLS.stashList, projectId, {}, signal);
    return r?.Stashes ?? [];
  }
  async worktrees(projectId: string, signal?: AbortSignal): Promise<ProjectWorktree[]> {
    const r = await this.call<{ Worktrees?: ProjectWorktree[] | null } | null>(
      PROJECT_CALLS.worktreeList,
      {},
      { target: projectId, ...(signal ? { signal } : {}) },
    );
    return r?.Worktrees ?? [];
  }
  async worktreeBindings(projectId: string, signal?: AbortSignal): Promise<WorktreeBinding[]> {
    const r = await this.call<{ Bindings?: WorktreeBinding[] | null } | null>(
      PROJECT_CALLS.worktreeBindings,
      {},
      { target: projectId, ...(signal ? { signal } : {}) },
    );
    return r?.Bindings ?? [];
  }
  // A kind's configuration; its floats kept as such, since a change to it
  // sends the whole of it back.
  kindConfig(kind: string, signal?: AbortSignal): Promise<AgentKindConfig> {
    return this.call<AgentKindConfig>(CALLS.getKindConfig, { Kind: kind }, { keepFloats: true, ...(signal ? { signal } : {}) });
  }
  // Replaces a kind's whole configuration.
  saveKindConfig(config: Value): Promise<AgentKindConfig> {
    return this.call<AgentKindConfig>(CALLS.saveKindConfig, config);
  }
  async providers(): Promise<Provider[]> {
    return items<Provider>(await this.call(CALLS.providerList));
  }
  configureProvider(p: {
    Name: string;
    PreviousName?: string;
    Kind: string;
    Endpoint: string;
    AuthToken?: string;
    Models: { Name: string }[];
  }): Promise<Value> {
    return this.call(CALLS.providerConfigure, p as unknown as Value);
  }
  async fetchModels(p: { Name: string; Kind: string; Endpoint: string; AuthToken?: string }): Promise<string[]> {
    const v = (await this.call(CALLS.providerFetchModels, p as unknown as Value)) as { Models?: { Id?: string; Name?: string }[] } | null;
    return (v?.Models ?? []).map((m) => m.Id ?? m.Name ?? '').filter((s) => s);
  }
  async pools(): Promise<Pool[]> {
    return items<Pool>(await this.call(CALLS.aggregatorList));
  }
  pool(id: string): Promise<Pool> {
    return this.call<Pool>(CALLS.aggregatorGet, { Id: id });
  }
  // A terminal in `dir` of `cols` x `rows`, the caller's own.
  openTerminal(dir: string, cols: number, rows: number): Promise<{ SessionId: string; Mode: string }> {
    return this.call(SHELL_CALLS.open, { WorkingDirectory: dir, Cols: cols, Rows: rows });
  }
  writeTerminal(sessionId: string, data: string): Promise<Value> {
    return this.call(SHELL_CALLS.write, { SessionId: sessionId, Data: data });
  }
  resizeTerminal(sessionId: string, cols: number, rows: number): Promise<Value> {
    return this.call(SHELL_CALLS.resize, { SessionId: sessionId, Cols: cols, Rows: rows });
  }
  // The session's kept output from index `from` on.
  fetchTerminal(sessionId: string, from: number): Promise<Value> {
    return this.call(SHELL_CALLS.fetch, { SessionId: sessionId, FromIdx: from });
  }
  closeTerminal(sessionId: string): Promise<Value> {
    return this.call(SHELL_CALLS.close, { SessionId: sessionId });
  }
  // One folder of a project as its listing call shows it, ignore rules
  // applied: a text with one entry a line, folders ending in "/".
  listFolder(projectId: string, folder: string, signal?: AbortSignal): Promise<string> {
    return this.call<string>(PROJECT_CALLS.list, { Path: folder }, { target: projectId, ...(signal ? { signal } : {}) });
  }
  readFile(projectId: string, file: string, window: { offset?: number; limit?: number } = {}, signal?: AbortSignal): Promise<FileRead> {
    return this.call<FileRead>(
      PROJECT_CALLS.read,
      { Path: file, ...(window.offset ? { Offset: window.offset } : {}), ...(window.limit ? { Limit: window.limit } : {}) },
      { target: projectId, ...(signal ? { signal } : {}) },
    );
  }
  async globFiles(projectId: string, pattern: string, signal?: AbortSignal): Promise<{ files: string[]; truncated: boolean }> {
    const v = (await this.call(PROJECT_CALLS.glob, { Pattern: pattern }, { target: projectId, ...(signal ? { signal } : {}) })) as {
      Files?: string[] | null;
      Truncated?: boolean;
    } | null;
    return { files: v?.Files ?? [], truncated: !!v?.Truncated };
  }
  // Lines that match a regular expression, with their files and line
  // numbers, at most `limit` of them.
  async grepFiles(
    projectId: string,
    pattern: string,
    opts: { ignoreCase?: boolean; limit?: number } = {},
    signal?: AbortSignal,
  ): Promise<{ matches: GrepMatch[]; truncated: boolean }> {
    const v = (await this.call(
      PROJECT_CALLS.grep,
      { Pattern: pattern, Output_mode: 'content', ...(opts.ignoreCase ? { Ignore_case: true } : {}), ...(opts.limit ? { Head_limit: opts.limit } : {}) },
      { target: projectId, ...(signal ? { signal } : {}) },
    )) as { Matches?: GrepMatch[] | null; Truncated?: boolean } | null;
    return { matches: v?.Matches ?? [], truncated: !!v?.Truncated };
  }
  // The project reports changes in the folder of `path` while a watch on
  // it is held; every add wants its remove.
  watchFile(projectId: string, path: string, remove = false): Promise<Value> {
    return this.call(PROJECT_CALLS.watchFile, { Path: path, Remove: remove }, { target: projectId });
  }
  // A project's events of one kind.
  onProjectEvent(
    projectId: string,
    kind: string,
    on: { item: (v: Value) => void; resubscribed?: () => void; error?: (e: Error) => void },
  ): Subscription {
    return this.session.subscribe(
      CALLS.subscribeInstance,
      { actorId: projectId, kind },
      {
        onItem: on.item,
        survivesEnd: true,
        ...(on.resubscribed ? { onResubscribed: on.resubscribed } : {}),
        ...(on.error ? { onError: on.error } : {}),
      },
    );
  }
  close(): void {
    this.session.close();
  }
}
