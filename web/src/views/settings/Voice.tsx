// Speech accounts, for administrators: the recognition and the synthesis
// accounts in two lists, each with its provider, its fields and whether a
// key is stored; a click on an account makes it the active one of its kind.
// A form adds or edits one with a write-only key; a Test button speaks a
// sample through a synthesis account, or records three seconds and shows
// what a recognition account heard; a MiniMax synthesis account makes new
// voices by cloning or design; the whole configuration is exported
// to and imported from a file.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { browserRecognition, recognize, startRecording } from '../../ui/speech';
import { errorText, useToast } from '../../ui/toasts';
import { isAdministrator } from './mcp_model';
import {
  PROVIDERS,
  accountsOf,
  audioOf,
  draftOf,
  isClientSide,
  makesVoices,
  newDraft,
  requestOfDraft,
  type VoiceAccount,
  type VoiceDraft,
  type VoiceKind,
} from './voice_model';
import { NotifySettings } from './NotifySettings';
import { VoiceMaker } from './VoiceMaker';

const KINDS: VoiceKind[] = ['stt', 'tts'];

// How long a recognition account's test listens.
const TEST_RECORDING_MS = 3000;

type Listing = Record<VoiceKind, { items: VoiceAccount[]; activeId: string }>;

function VoiceAccounts() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [listing, setListing] = useState<Listing | null>(null);
  const [draft, setDraft] = useState<VoiceDraft | null>(null);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [played, setPlayed] = useState<Record<string, number>>({});
  // What each recognition account heard in its last test, and the account
  // listening now.
  const [heard, setHeard] = useState<Record<string, string>>({});
  const [listening, setListening] = useState<string | null>(null);
  // The MiniMax account whose voice maker is open.
  const [making, setMaking] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      const stt = accountsOf(await gw.call(CALLS.voiceListAccounts, { Kind: 'stt' }), 'stt');
      const tts = accountsOf(await gw.call(CALLS.voiceListAccounts, { Kind: 'tts' }), 'tts');
      setListing({ stt, tts });
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast]);
  useEffect(() => void reload(), [reload]);

  const act = async (call: string, payload: Record<string, Value>) => {
    try {
      await gw.call(call, payload);
      setFailure(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!draft) return;
    const made = requestOfDraft(draft);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    try {
      await gw.call(made.create ? CALLS.voiceCreateAccount : CALLS.voiceUpdateAccount, made.payload);
      toast(t('voice.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  // Speaks a sample through the account and plays it; an answer without
  // audio is reported, never played as silence.
  const testSynthesis = async (a: VoiceAccount) => {
    if (isClientSide(a.Provider)) {
      window.speechSynthesis?.speak(new SpeechSynthesisUtterance(t('voice.sample')));
      return;
    }
    try {
      const audio = audioOf(await gw.call(CALLS.voiceSynthesize, { Input: t('voice.sample'), Format: 'wav', AccountId: a.Id }));
      if (!audio) {
        toast(t('voice.noAudio'), 'warn');
        return;
      }
      setFailure(null);
      setPlayed((p) => ({ ...p, [a.Id]: audio.data.length }));
      const url = URL.createObjectURL(new Blob([audio.data as BlobPart], { type: audio.mime }));
      const player = new Audio(url);
      player.onended = () => URL.revokeObjectURL(url);
      await player.play().catch(() => URL.revokeObjectURL(url));
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
  };

  // Records three seconds through the microphone and shows what the
  // account heard; a browser-side account uses the browser's recogniser.
  const testRecognition = async (a: VoiceAccount) => {
    setHeard((h) => ({ ...h, [a.Id]: '' }));
    setListening(a.Id);
    try {
      if (isClientSide(a.Provider)) {
        const r = browserRecognition();
        if (!r) {
          toast(t('speech.noBrowserRecognition'), 'warn');
          return;
        }
        const said = await new Promise<string>((resolve) => {
          r.onresult = (e) => resolve(Array.from(e.results).map((x) => x[0]?.transcript ?? '').join(' ').trim());
          r.onend = () => resolve('');
          r.onerror = () => resolve('');
          r.start();
          setTimeout(() => r.stop(), TEST_RECORDING_MS);
        });
        setHeard((h) => ({ ...h, [a.Id]: said || t('speech.nothingHeard') }));
        return;
      }
      const rec = await startRecording();
      await new Promise((r) => setTimeout(r, TEST_RECORDING_MS));
      const said = await recognize(gw, await rec.stop(), { accountId: a.Id });
      setFailure(null);
      setHeard((h) => ({ ...h, [a.Id]: said || t('speech.nothingHeard') }));
    } catch (err) {
      if (err instanceof DOMException) toast(t('speech.micUnavailable'), 'warn');
      else if (errorText(err)) setFailure(err);
    } finally {
      setListening(null);
    }
  };

  const exportConfig = async () => {
    try {
      const got = (await gw.call(CALLS.voiceConfigExport, {})) as Record<string, unknown> | null;
      const data = typeof got?.['Data'] === 'string' ? got['Data'] : '';
      const url = URL.createObjectURL(new Blob([data], { type: 'application/json' }));
      const link = document.createElement('a');
      link.href = url;
      link.download = 'voice-config.json';
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), 0);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
  };

  const importConfig = async (file: File | undefined) => {
    if (!file) return;
    try {
      await gw.call(CALLS.voiceConfigImport, { Data: await file.text() });
      toast(t('voice.imported'), 'info');
      setFailure(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const field = (name: 'model' | 'voice' | 'language' | 'baseURL' | 'proxy', label: MessageKey) =>
    draft && (
      <label>
        {t(label)}
        <input name={name} value={draft[name]} onChange={(e) => setDraft({ ...draft, [name]: e.target.value })} />
      </label>
    );

  return (
    <section className="voice" data-section="voice" data-loaded={listing !== null}>
      <div className="row">
        <h2>{t('voice.title')}</h2>
        <span className="spacer" />
        <button data-action="export-voice" onClick={() => void exportConfig()}>
          {t('voice.export')}
        </button>
        <label className="button">
          {t('voice.import')}
          <input
            type="file"
            accept="application/json,.json"
            data-action="import-voice"
            hidden
            onChange={(e) => {
              void importConfig(e.target.files?.[0]);
              e.target.value = '';
            }}
          />
        </label>
      </div>
      <p className="hint">{t('voice.hint')}</p>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {draft && (
        <form className="card voice-form" data-form="voice-account" onSubmit={(e) => void save(e)}>
          {problem && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
          <label>
            {t('voice.name')}
            <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </label>
          <label>
            {t('voice.provider')}
            <select
              name="provider"
              value={draft.provider}
              onChange={(e) => setDraft({ ...draft, provider: e.target.value })}
            >
              {PROVIDERS[draft.kind].map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('voice.key')}
            <input
              name="key"
              type="password"
              autoComplete="off"
              placeholder={draft.hasKey ? t('voice.keyStored') : ''}
              value={draft.key}
              onChange={(e) => setDraft({ ...draft, key: e.target.value })}
            />
          </label>
          {field('model', 'voice.model')}
          {draft.kind === 'tts' && field('voice', 'voice.voice')}
          {field('language', 'voice.language')}
          {field('baseURL', 'voice.baseURL')}
          {field('proxy', 'voice.proxy')}
          <div className="row">
            <button type="submit" data-action="save-voice-account">
              {t('voice.save')}
            </button>
            <button
              type="button"
              onClick={() => {
                setProblem(null);
                setDraft(null);
              }}
            >
              {t('common.cancel')}
            </button>
          </div>
        </form>
      )}
      {KINDS.map((kind) => {
        const list = listing?.[kind];
        return (
          <div key={kind} className="voice-kind" data-kind={kind}>
            <div className="row">
              <h3>{t(kind === 'stt' ? 'voice.recognition' : 'voice.synthesis')}</h3>
              <span className="spacer" />
              <button
                data-action={`new-voice-account-${kind}`}
                onClick={() => {
                  setProblem(null);
                  setDraft(newDraft(kind));
                }}
              >
                {t('voice.new')}
              </button>
            </div>
            {list?.items.length === 0 && (
              <p className="empty" data-empty={`voice-${kind}`}>
                {t('voice.none')}
              </p>
            )}
            <ul className="voice-accounts">
              {(list?.items ?? []).map((a) => {
                const active = a.Id === list?.activeId;
                return (
                  <li
                    key={a.Id}
                    className={`card voice-account${active ? ' active' : ''}`}
                    data-account={a.Id}
                    data-name={a.Name}
                    data-active={active}
                    data-played={played[a.Id] ?? 0}
                    onClick={() => {
                      if (!active) void act(CALLS.voiceActivateAccount, { Kind: kind, Id: a.Id });
                    }}
                  >
                    <div className="row">
                      <strong className="voice-name">{a.Name}</strong>
                      <span className="tag voice-provider">{a.Provider}</span>
                      {!isClientSide(a.Provider) && (
                        <span className={`tag voice-key${a.HasApiKey ? ' stored' : ''}`} data-key={a.HasApiKey}>
                          {t(a.HasApiKey ? 'voice.keyBadge' : 'voice.noKeyBadge')}
                        </span>
                      )}
                      {active && <span className="tag voice-active">{t('voice.active')}</span>}
                    </div>
                    {(a.Model || a.Voice || a.BaseUrl) && (
                      <div className="voice-details">
                        <code>{[a.Model, a.Voice, a.BaseUrl].filter(Boolean).join(' · ')}</code>
                      </div>
                    )}
                    <div className="row voice-actions" onClick={(e) => e.stopPropagation()}>
                      {kind === 'tts' && (
                        <button data-action="test-voice-account" onClick={() => void testSynthesis(a)}>
                          {t('voice.test')}
                        </button>
                      )}
                      {kind === 'stt' && (
                        <button
                          data-action="test-voice-account"
                          disabled={listening !== null}
                          onClick={() => void testRecognition(a)}
                        >
                          {t(listening === a.Id ? 'voice.listening' : 'voice.testRecognition')}
                        </button>
                      )}
                      {makesVoices(a) && (
                        <button
                          data-action="make-voice"
                          aria-expanded={making === a.Id}
                          onClick={() => setMaking(making === a.Id ? null : a.Id)}
                        >
                          {t('voice.newVoice')}
                        </button>
                      )}
                      <button
                        data-action="edit-voice-account"
                        onClick={() => {
                          setProblem(null);
                          setDraft(draftOf(a));
                        }}
                      >
                        {t('voice.edit')}
                      </button>
                      <button className="danger" data-action="delete-voice-account" onClick={() => setRemoving(a.Id)}>
                        {t('voice.delete')}
                      </button>
                    </div>
                    {making === a.Id && makesVoices(a) && (
                      <div onClick={(e) => e.stopPropagation()}>
                        <VoiceMaker account={a} onChosen={() => void reload()} />
                      </div>
                    )}
                    {kind === 'stt' && heard[a.Id] && (
                      <div className="voice-heard" data-heard={heard[a.Id]}>
                        {t('voice.heard', { text: heard[a.Id]! })}
                      </div>
                    )}
                    {removing === a.Id && (
                      <div onClick={(e) => e.stopPropagation()}>
                        <Confirm
                          text={t('voice.deleteConfirm', { name: a.Name })}
                          onYes={() => {
                            setRemoving(null);
                            void act(CALLS.voiceDeleteAccount, { Id: a.Id });
                          }}
                          onNo={() => setRemoving(null)}
                        />
                      </div>
                    )}
                  </li>
                );
              })}
            </ul>
          </div>
        );
      })}
    </section>
  );
}

// The section as Settings shows it: the accounts to administrators only,
// whom alone the service lets change them; the notification sounds to
// everyone.
export function VoiceSection() {
  const gw = useGateway();
  const [admin, setAdmin] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdministrator(me)),
      () => setAdmin(false),
    );
    return () => ctl.abort();
  }, [gw]);
  return (
    <>
      {admin && <VoiceAccounts />}
      <NotifySettings />
    </>
  );
}
