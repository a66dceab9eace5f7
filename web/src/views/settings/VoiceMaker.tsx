// New voices for a MiniMax synthesis account: a clone made from an
// uploaded sample recording, or a voice designed from a written
// description with a preview sentence. The service stores nothing; the
// page shows the new voice's id with its demo or trial recording and
// offers to make it the account's voice.
import { useContext, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n, type MessageKey } from '../../i18n';
import { presentError, type Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { playBytes } from '../../ui/speech';
import { errorText, useToast } from '../../ui/toasts';
import {
  cloneRequest,
  designRequest,
  newVoiceOf,
  sniffAudio,
  type CloneDraft,
  type DesignDraft,
  type VoiceAccount,
} from './voice_model';

type Mode = 'clone' | 'design';

export function VoiceMaker({ account, onChosen }: { account: VoiceAccount; onChosen: () => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [mode, setMode] = useState<Mode>('clone');
  const [clone, setClone] = useState<CloneDraft>({ sample: null, voiceId: '', previewText: '' });
  const [design, setDesign] = useState<DesignDraft>({ prompt: '', previewText: '', voiceId: '' });
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<Presented | null>(null);
  const [busy, setBusy] = useState(false);
  const [made, setMade] = useState<{ voiceId: string; demoUrl: string; played: number } | null>(null);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const req = mode === 'clone' ? cloneRequest(account.Id, clone) : designRequest(account.Id, design);
    if ('problem' in req) {
      setProblem(req.problem);
      return;
    }
    setProblem(null);
    setBusy(true);
    try {
      const got = newVoiceOf(await gw.call(mode === 'clone' ? CALLS.voiceClone : CALLS.voiceDesign, req.payload));
      setFailure(null);
      setMade({ voiceId: got.voiceId, demoUrl: got.demoUrl, played: got.trial?.length ?? 0 });
      if (got.trial) await playBytes(got.trial, sniffAudio(got.trial));
    } catch (err) {
      if (errorText(err)) setFailure(presentError(err, t));
    } finally {
      setBusy(false);
    }
  };

  const choose = async () => {
    if (!made) return;
    try {
      await gw.call(CALLS.voiceUpdateAccount, { Id: account.Id, Voice: made.voiceId });
      toast(t('voice.voiceChosen', { id: made.voiceId }), 'info');
      onChosen();
    } catch (err) {
      if (errorText(err)) setFailure(presentError(err, t));
    }
  };

  return (
    <div className="voice-maker card" data-voice-maker={account.Id} data-mode={mode}>
      <div className="row">
        {(['clone', 'design'] as const).map((m) => (
          <button
            key={m}
            type="button"
            data-action={`voice-${m}-mode`}
            className={m === mode ? 'active' : ''}
            aria-pressed={m === mode}
            onClick={() => {
              setMode(m);
              setProblem(null);
            }}
          >
            {t(m === 'clone' ? 'voice.clone' : 'voice.design')}
          </button>
        ))}
      </div>
      <form data-form={`voice-${mode}`} onSubmit={(e) => void submit(e)}>
        {problem && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
        {mode === 'clone' ? (
          <>
            <label>
              {t('voice.sampleFile')}
              <input
                type="file"
                name="sample"
                accept="audio/*"
                onChange={(e) => {
                  const f = e.target.files?.[0];
                  if (!f) return;
                  void f.arrayBuffer().then((b) => setClone((c) => ({ ...c, sample: { name: f.name, data: new Uint8Array(b) } })));
                }}
              />
            </label>
            <label>
              {t('voice.previewText')}
              <input name="preview" value={clone.previewText} onChange={(e) => setClone({ ...clone, previewText: e.target.value })} />
            </label>
            <label>
              {t('voice.voiceId')}
              <input name="voice-id" value={clone.voiceId} onChange={(e) => setClone({ ...clone, voiceId: e.target.value })} />
            </label>
          </>
        ) : (
          <>
            <label>
              {t('voice.designPrompt')}
              <textarea name="prompt" rows={2} value={design.prompt} onChange={(e) => setDesign({ ...design, prompt: e.target.value })} />
            </label>
            <label>
              {t('voice.previewText')}
              <input name="preview" value={design.previewText} onChange={(e) => setDesign({ ...design, previewText: e.target.value })} />
            </label>
            <label>
              {t('voice.voiceId')}
              <input name="voice-id" value={design.voiceId} onChange={(e) => setDesign({ ...design, voiceId: e.target.value })} />
            </label>
          </>
        )}
        {failure && <Notice error={failure} />}
        <button type="submit" data-action={`voice-${mode}`} disabled={busy}>
          {t(mode === 'clone' ? 'voice.cloneGo' : 'voice.designGo')}
        </button>
      </form>
      {made && (
        <div className="voice-made" data-voice-id={made.voiceId} data-played={made.played}>
          <span>{t('voice.made', { id: made.voiceId })}</span>
          {made.demoUrl && <audio controls src={made.demoUrl} data-demo />}
          <button type="button" data-action="use-voice" onClick={() => void choose()}>
            {t('voice.useVoice')}
          </button>
        </div>
      )}
    </div>
  );
}
