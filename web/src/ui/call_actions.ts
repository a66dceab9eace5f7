// What a tool call does, said in the user's language: the page names a
// call by its action ("run a command", "stage files") and keeps the
// program's id for a detail line. A tool is known by its bare name, with
// or without the project's prefix as the model or the program spell it
// ("project.shell_exec", "project-rm", "write").
import type { MessageKey } from '../i18n';

const ACTIONS: Record<string, MessageKey> = {
  read: 'call.read',
  read_chunk: 'call.read',
  write: 'call.write',
  edit: 'call.edit',
  multi_edit: 'call.edit',
  rm: 'call.remove',
  remove: 'call.remove',
  delete: 'call.remove',
  list: 'call.list',
  ls: 'call.list',
  glob: 'call.glob',
  grep: 'call.grep',
  search: 'call.grep',
  shell_exec: 'call.shell',
  shell: 'call.shell',
  bash: 'call.shell',
  exec: 'call.shell',
  git_status: 'call.gitStatus',
  git_diff: 'call.gitDiff',
  git_log: 'call.gitLog',
  git_add: 'call.gitAdd',
  git_commit: 'call.gitCommit',
  git_pull: 'call.gitPull',
  git_push: 'call.gitPush',
  git_branch: 'call.gitBranch',
  git_checkout: 'call.gitBranch',
  task_create: 'call.taskCreate',
  create_task: 'call.taskCreate',
  task_update: 'call.taskUpdate',
  task_list: 'call.taskList',
  fork_explore: 'call.forkExplore',
  fork_review: 'call.forkReview',
  fork_general: 'call.forkGeneral',
  plan_submit: 'call.planSubmit',
  goal_submit: 'call.goalSubmit',
  goal_card_submit: 'call.goalSubmit',
  workflow_start: 'call.workflowStart',
  workflow_plan_submit: 'call.workflowStart',
  ask_user: 'call.askUser',
  wiki_create_card: 'call.cardCreate',
  wiki_edit_card: 'call.cardEdit',
  wiki_list_cards: 'call.cardList',
  wiki_read_card: 'call.cardRead',
  web_search: 'call.webSearch',
  websearch: 'call.webSearch',
  web_fetch: 'call.webFetch',
};

// The tool's name without the prefix of the project that brings it.
export function bareTool(id: string): string {
  return id.toLowerCase().replace(/^project[-._]/, '');
}

// The catalogue key of what the call does; null for a tool the page has no
// words for (it is then named by its id).
export function callAction(id: string): MessageKey | null {
  return ACTIONS[bareTool(id)] ?? null;
}
