// The two speech buttons the views share: a microphone that dictates into
// a text field, and a speaker that reads a text aloud. Each asks the voice
// service which account serves at the moment of use and falls back to the
// browser's own speech when no service account is active. Failures are
// shown as the error presenter's sentence.
import { Mic, Square, Volume2 } from 'lucide-react';
import { useContext, useEffect, useRef, useState } from 'react';
import { CALLS } from '../gateway/api';
import { useGateway } from '../gateway/context';
import { I18n } from '../i18n';
import {
  activeAccount,
  audioOf,
  browserRecognition,
  playBytes,
  recognize,
  runsInPage,
  speakInPage,
  startRecording,
  type Recording,
} from './speech';
import { errorText, useToast } from './toasts';

type MicState = 'idle' | 'recording' | 'recognizing';

// A microphone button: the first click starts recording, the second ends it
// and hands the recognised text to `onText`. `hotwords`, read when the
// recording ends, are sent with it to help the recogniser with names it
// would not know.
export function MicButton({
  onText,
  hotwords,
}: {
  onText: (text: string) => void;
  hotwords?: (() => Promise<string[]>) | undefined;
}) {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const toast = useToast();
  const [state, setState] = useState<MicState>('idle');
  const recording = useRef<Recording | null>(null);
  const browserStop = useRef<(() => void) | null>(null);
  useEffect(
    () => () => {
      recording.current?.cancel();
      browserStop.current?.();
    },
    [],
  );

  const fail = (e: unknown) => {
    setState('idle');
    if (e instanceof DOMException && (e.name === 'NotAllowedError' || e.name === 'NotFoundError')) {
      toast(t('speech.micUnavailable'), 'warn');
      return;
    }
    if (errorText(e)) toast(errorText(e));
  };

  const start = async () => {
    try {
      const account = await activeAccount(gw, 'stt');
      if (runsInPage(account)) {
        const r = browserRecognition();
        if (!r) {
          toast(t('speech.noBrowserRecognition'), 'warn');
          return;
        }
        r.lang = locale;
        r.onresult = (e) => {
          const said = Array.from(e.results)
            .map((x) => x[0]?.transcript ?? '')
            .join(' ')
            .trim();
          if (said) onText(said);
        };
        r.onerror = () => toast(t('speech.nothingHeard'), 'warn');
        r.onend = () => {
          browserStop.current = null;
          setState('idle');
        };
        browserStop.current = () => r.stop();
        r.start();
        setState('recording');
        return;
      }
      recording.current = await startRecording();
      setState('recording');
    } catch (e) {
      fail(e);
    }
  };

  const stop = async () => {
    if (browserStop.current) {
      browserStop.current();
      return;
    }
    const r = recording.current;
    recording.current = null;
    if (!r) return;
    setState('recognizing');
    try {
      const wav = await r.stop();
      const words = hotwords ? await hotwords() : [];
      const said = await recognize(gw, wav, { hotwords: words });
      setState('idle');
      if (said) onText(said);
      else toast(t('speech.nothingHeard'), 'warn');
    } catch (e) {
      fail(e);
    }
  };

  return (
    <button
      type="button"
      className={`mic${state === 'recording' ? ' recording' : ''}`}
      data-action="dictate"
      data-state={state}
      disabled={state === 'recognizing'}
      aria-pressed={state === 'recording'}
      title={t(state === 'recording' ? 'speech.stopDictation' : 'speech.dictate')}
      aria-label={t(state === 'recording' ? 'speech.stopDictation' : 'speech.dictate')}
      onClick={() => void (state === 'recording' ? stop() : start())}
    >
      {state === 'recording' ? <Square size={16} aria-hidden /> : <Mic size={16} aria-hidden />}
    </button>
  );
}

// A button that reads `text` aloud through the active synthesis account, or
// with the browser's voice when none is active. `data-played` holds the
// byte count of the last audio the service returned.
export function SpeakButton({ text }: { text: string }) {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const [played, setPlayed] = useState(0);

  const speak = async () => {
    setBusy(true);
    try {
      const account = await activeAccount(gw, 'tts');
      if (runsInPage(account)) {
        if (!speakInPage(text, locale)) toast(t('speech.noBrowserSynthesis'), 'warn');
        return;
      }
      const audio = audioOf(await gw.call(CALLS.voiceSynthesize, { Input: text }));
      if (!audio) {
        toast(t('voice.noAudio'), 'warn');
        return;
      }
      setPlayed(audio.data.length);
      await playBytes(audio.data, audio.mime);
    } catch (e) {
      if (errorText(e)) toast(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <button
      type="button"
      className="speak"
      data-action="read-aloud"
      data-played={played}
      disabled={busy || !text.trim()}
      title={t('speech.readAloud')}
      aria-label={t('speech.readAloud')}
      onClick={() => void speak()}
    >
      <Volume2 size={16} aria-hidden />
    </button>
  );
}
