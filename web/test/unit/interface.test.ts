// The interface manager's requests as the page reads them: the view each
// opens, the elements only the user operates, the answer a remote
// interaction gets, and the built-in tutorials' texts in both catalogues.
import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { BUILTIN_TUTORIALS, isUserOnly, normalised, remoteAck, routeOf } from '../../src/ui/interface_control';

describe('interface requests', () => {
  it.each([
    [{ Action: 'set_view', Mode: 'conversation' }, { view: 'board' }],
    [{ Action: 'set_view', Mode: 'topology' }, null],
    [{ Action: 'open_settings', Category: 'model' }, { view: 'models' }],
    [{ Action: 'open_settings', Category: 'mcp' }, { view: 'settings' }],
    [{ Action: 'open_settings', Category: 'voice' }, { view: 'settings' }],
    [{ Action: 'focus_agent', AgentId: 'a1' }, { view: 'agent', agentId: 'a1' }],
    [{ Action: 'switch_project', ProjectId: 'p1' }, { view: 'project', projectId: 'p1', pane: '' }],
    [{ Action: 'show_guide' }, null],
  ])('%j opens %j', (e, route) => {
    expect(routeOf(e)).toEqual(route);
  });

  it.each([
    ['composer.send', null, 'click', true, 'error:user-only:composer.send'],
    ['settings.save', null, 'click', true, 'error:user-only:settings.save'],
    ['toast.confirm', null, 'click', true, 'error:user-only:toast.confirm'],
    ['my.button', { dataset: { userOnly: 'true' } }, 'click', true, 'error:user-only:my.button'],
    ['composer.input', { dataset: {} }, 'focus', true, 'ok:focus'],
    ['composer.input', { dataset: {} }, 'input', true, 'ok:input'],
    ['nowhere', null, 'click', false, 'error:not-found:nowhere'],
    ['nowhere', null, 'guide_progress', false, 'ok:guide_progress'],
  ])('answers %s %s with %s', (id, el, how, found, ack) => {
    expect(remoteAck(id, how, found, isUserOnly(id, el))).toBe(ack);
  });

  it('reads every "...ID" member as "...Id"', () => {
    expect(normalised({ GuideID: 'g', Steps: [{ TargetGuideID: 't' }], Tutorial: { TutorialID: 'x' } })).toEqual({
      GuideId: 'g',
      Steps: [{ TargetGuideId: 't' }],
      Tutorial: { TutorialId: 'x' },
    });
  });

  it('brings four tutorials, "basics" among them, each text in the catalogue', () => {
    expect(BUILTIN_TUTORIALS.map((x) => x.id)).toEqual(['basics', 'workflow', 'tools', 'settings']);
    const keys = BUILTIN_TUTORIALS.flatMap((x) => [x.title, ...x.steps.flatMap((s) => [s.title, s.body])]);
    expect(keys.filter((k) => !(k in en))).toEqual([]);
  });
});
