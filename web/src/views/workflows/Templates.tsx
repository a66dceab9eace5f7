// The templates of a project's workflows: the map shown saved as a new
// template, each template's instance made with every declared input
// filled (the project checks their types), and its runs, newest first.
import { useState } from 'react';
import { WORKFLOW_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { inputValues, missingInputs, templateInputs, type CardItem } from './model';

// The field of the new map's id among the missing ones; no declared input
// can be named so, since names are words.
const INSTANCE_ID = ' instance';

interface Run {
  InstanceMapId?: string;
  Source?: string;
  StartedAt?: string;
}

export function Templates({
  projectId,
  mapId,
  templates,
  onDone,
}: {
  projectId: string;
  mapId: string;
  templates: CardItem[];
  // After a change: the instance made, if one was.
  onDone: (instanceMapId: string) => void;
}) {
  const gw = useGateway();
  const t = useT();
  const [name, setName] = useState('');
  const [open, setOpen] = useState('');
  const [given, setGiven] = useState<Record<string, string>>({});
  const [instanceId, setInstanceId] = useState('');
  const [runs, setRuns] = useState<Run[] | null>(null);
  // The last refusal, said in the language shown until the next call succeeds.
  const [failure, setFailure] = useState<unknown>(null);
  const [missing, setMissing] = useState<string[]>([]);
  const call = <T,>(id: string, payload: Record<string, unknown>) =>
    gw.call<T>(id, payload as unknown as Value, { target: projectId });

  const act = async (action: () => Promise<string>) => {
    try {
      const made = await action();
      setFailure(null);
      onDone(made);
    } catch (e) {
      setFailure(e);
    }
  };

  const save = () =>
    act(async () => {
      await call(WORKFLOW_CALLS.templateSave, { MapId: mapId, TemplateId: name.trim() || `tpl-${mapId}` });
      setName('');
      return '';
    });

  const show = async (id: string) => {
    if (open === id) {
      setOpen('');
      return;
    }
    setOpen(id);
    setGiven({});
    setMissing([]);
    // A new map needs an id of its own; the one offered can be changed.
    setInstanceId(`${id}-${Date.now().toString(36)}`);
    setRuns(null);
    try {
      const r = await call<{ Runs?: Run[] | null }>(WORKFLOW_CALLS.templateRuns, { TemplateMapId: id, Limit: 20 });
      setRuns(r?.Runs ?? []);
    } catch (e) {
      setFailure(e);
    }
  };

  const instantiate = (tpl: CardItem) => {
    const declared = templateInputs(tpl);
    const blank = missingInputs(declared, given);
    if (!instanceId.trim()) blank.push(INSTANCE_ID);
    setMissing(blank);
    if (blank.length) return;
    void act(async () => {
      const r = await call<{ InstanceMap?: { Id?: string } | null }>(WORKFLOW_CALLS.templateInstantiate, {
        TemplateMapId: tpl.Id,
        InstanceMapId: instanceId.trim(),
        Inputs: inputValues(declared, given),
        Source: 'manual',
      });
      const runsNow = await call<{ Runs?: Run[] | null }>(WORKFLOW_CALLS.templateRuns, { TemplateMapId: tpl.Id, Limit: 20 });
      setRuns(runsNow?.Runs ?? []);
      return r?.InstanceMap?.Id ?? '';
    });
  };

  return (
    <section className="wf-templates" data-templates={templates.length}>
      <h3>{t('wf.templates')}</h3>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {mapId && (
        <form
          className="row wrap"
          data-form="template-save"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input name="template-id" value={name} placeholder={`tpl-${mapId}`} onChange={(e) => setName(e.target.value)} />
          <button type="submit">{t('wf.saveTemplate')}</button>
        </form>
      )}
      {!templates.length && <p className="wf-empty">{t('wf.noTemplates')}</p>}
      <ul className="wf-template-list">
        {templates.map((tpl) => {
          const declared = templateInputs(tpl);
          return (
            <li key={tpl.Id} data-template={tpl.Id}>
              <button className="link" data-action="template-open" onClick={() => void show(tpl.Id)}>
                {tpl.Id}
              </button>
              {open === tpl.Id && (
                <div className="wf-template">
                  <form
                    data-form="template-instantiate"
                    onSubmit={(e) => {
                      e.preventDefault();
                      instantiate(tpl);
                    }}
                  >
                    <label>
                      {t('wf.instanceId')}
                      <input name="instance-id" value={instanceId} onChange={(e) => setInstanceId(e.target.value)} />
                      {missing.includes(INSTANCE_ID) && (
                        <span className="wf-missing" data-missing={INSTANCE_ID}>
                          {t('wf.inputRequired')}
                        </span>
                      )}
                    </label>
                    {declared.map((d) => (
                      <label key={d.name} data-input={d.name}>
                        {t('wf.input', { name: d.name, type: d.type })}
                        <input
                          name={`input-${d.name}`}
                          value={given[d.name] ?? ''}
                          onChange={(e) => setGiven({ ...given, [d.name]: e.target.value })}
                        />
                        {missing.includes(d.name) && (
                          <span className="wf-missing" data-missing={d.name}>
                            {t('wf.inputRequired')}
                          </span>
                        )}
                      </label>
                    ))}
                    <button type="submit">{t('wf.instantiate')}</button>
                  </form>
                  <h4>{t('wf.runs')}</h4>
                  {runs && !runs.length && <p className="wf-empty">{t('wf.noRuns')}</p>}
                  <ul className="wf-runs">
                    {(runs ?? []).map((r) => (
                      <li key={`${r.InstanceMapId}-${r.StartedAt}`} data-run={r.InstanceMapId ?? ''}>
                        <button className="link" onClick={() => onDone(r.InstanceMapId ?? '')}>
                          {r.InstanceMapId}
                        </button>{' '}
                        <span>{r.StartedAt ? new Date(r.StartedAt).toLocaleString() : ''}</span>{' '}
                        <span>{r.Source === 'manual' ? t('wf.runManual') : r.Source === 'scheduler' ? t('wf.runScheduled') : r.Source}</span>
                      </li>
                    ))}
                  </ul>
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
