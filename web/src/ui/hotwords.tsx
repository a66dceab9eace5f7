// The hotword list of a project (agentId empty) or of one of its agents:
// names and terms the recogniser should expect when the user dictates
// there. Folded until opened; one word a line; saving an empty list
// removes the binding. An agent's list stands on its own: the project's
// words are added to a dictation by the composer, not copied here.
import { useContext, useEffect, useState } from 'react';
import { CALLS } from '../gateway/api';
import { useGateway } from '../gateway/context';
import { I18n } from '../i18n';
import { presentError, type Presented } from './errors';
import { Notice } from './notice';
import { hotwordsOf, hotwordsOfText, loadHotwords } from './speech';
import { errorText, useToast } from './toasts';

export function HotwordsEditor({ projectId, agentId }: { projectId: string; agentId: string }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [words, setWords] = useState<string[] | null>(null);
  const [draft, setDraft] = useState('');
  const [failure, setFailure] = useState<Presented | null>(null);

  useEffect(() => {
    if (!projectId) return;
    let live = true;
    loadHotwords(gw, projectId, agentId).then(
      (w) => {
        if (!live) return;
        setWords(w);
        setDraft(w.join('\n'));
      },
      (e) => live && errorText(e) && setFailure(presentError(e, t)),
    );
    return () => {
      live = false;
    };
    // Read once per binding: a change of language must not undo an edit.
  }, [gw, projectId, agentId]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    const list = hotwordsOfText(draft);
    const ids = { ProjectId: projectId, AgentId: agentId };
    try {
      if (list.length) {
        setWords(hotwordsOf(await gw.call(CALLS.voiceSetHotwords, { ...ids, Hotwords: list })));
      } else {
        await gw.call(CALLS.voiceDeleteHotwords, ids);
        setWords([]);
      }
      setDraft(list.join('\n'));
      setFailure(null);
      toast(t('hotwords.saved'), 'info');
    } catch (err) {
      if (errorText(err)) setFailure(presentError(err, t));
    }
  };

  const scope = agentId ? 'agent' : 'project';
  return (
    <details className="hotwords" data-hotwords={scope} data-count={words?.length ?? 0} data-loaded={words !== null}>
      <summary>{t('hotwords.title', { n: words?.length ?? 0 })}</summary>
      <form data-form={`hotwords-${scope}`} onSubmit={(e) => void save(e)}>
        <label>
          {t(agentId ? 'hotwords.helpAgent' : 'hotwords.helpProject')}
          <textarea name="hotwords" rows={3} value={draft} onChange={(e) => setDraft(e.target.value)} />
        </label>
        {failure && <Notice error={failure} />}
        <button type="submit" data-action="save-hotwords" disabled={words === null}>
          {t('hotwords.save')}
        </button>
      </form>
    </details>
  );
}
