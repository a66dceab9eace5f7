// The notification sounds: a master switch and a general volume, then per
// event (a finished turn, an error, a question or approval, everything
// finished) whether it sounds, which sound and at what volume, each with a
// preview. The whole record is saved at once, as the service replaces it.
// Every user may set them; the sounds play in this page.
import { useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n, type MessageKey } from '../../i18n';
import { presentError, type Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  EVENT_FIELDS,
  SOUND_EVENTS,
  SOUND_NAMES,
  notifyConfigOf,
  notifyPayload,
  playSound,
  type NotifyConfig,
  type SoundEvent,
} from '../../ui/notify';
import { NOTIFY_CONFIG_CHANGED } from '../../ui/notify_sounds';
import { errorText, useToast } from '../../ui/toasts';

const EVENT_LABEL: Record<SoundEvent, MessageKey> = {
  complete: 'notify.complete',
  error: 'notify.error',
  interaction: 'notify.interaction',
  allComplete: 'notify.allComplete',
};

export function NotifySettings() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [config, setConfig] = useState<NotifyConfig | null>(null);
  const [failure, setFailure] = useState<Presented | null>(null);
  const [previewed, setPreviewed] = useState('');

  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.voiceGetNotifyConfig, {}, { signal: ctl.signal }).then(
      (v) => setConfig(notifyConfigOf(v)),
      (e) => !ctl.signal.aborted && errorText(e) && setFailure(presentError(e, t)),
    );
    return () => ctl.abort();
    // Read once: a change of language must not undo an edit.
  }, [gw]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!config) return;
    try {
      setConfig(notifyConfigOf(await gw.call(CALLS.voiceSetNotifyConfig, notifyPayload(config))));
      setFailure(null);
      window.dispatchEvent(new Event(NOTIFY_CONFIG_CHANGED));
      toast(t('notify.saved'), 'info');
    } catch (err) {
      if (errorText(err)) setFailure(presentError(err, t));
    }
  };

  const set = (patch: Partial<NotifyConfig>) => config && setConfig({ ...config, ...patch });

  return (
    <section className="notify-settings" data-section="notify-sounds" data-loaded={config !== null}>
      <h2>{t('notify.title')}</h2>
      {failure && <Notice error={failure} />}
      {config && (
        <form className="card" data-form="notify" onSubmit={(e) => void save(e)}>
          <label className="row">
            <input type="checkbox" name="enabled" checked={config.Enabled} onChange={(e) => set({ Enabled: e.target.checked })} />
            {t('notify.enabled')}
          </label>
          <label className="row">
            {t('notify.volume')}
            <input
              type="range"
              name="volume"
              min={0}
              max={100}
              value={config.Volume}
              onChange={(e) => set({ Volume: Number(e.target.value) })}
            />
            <span data-field="volume">{config.Volume}</span>
          </label>
          <ul className="notify-events">
            {SOUND_EVENTS.map((ev) => {
              const f = EVENT_FIELDS[ev];
              return (
                <li key={ev} className="row wrap" data-event={ev}>
                  <label className="row">
                    <input
                      type="checkbox"
                      name={`on-${ev}`}
                      checked={config[f.on] as boolean}
                      onChange={(e) => set({ [f.on]: e.target.checked })}
                    />
                    {t(EVENT_LABEL[ev])}
                  </label>
                  <select
                    name={`sound-${ev}`}
                    aria-label={t('notify.sound')}
                    value={config[f.sound] as string}
                    onChange={(e) => set({ [f.sound]: e.target.value })}
                  >
                    {ev !== 'complete' && <option value="">{t('notify.ownTone')}</option>}
                    {SOUND_NAMES.map((n) => (
                      <option key={n} value={n}>
                        {t(`notify.soundName.${n}`)}
                      </option>
                    ))}
                  </select>
                  <label className="row">
                    {t('notify.eventVolume')}
                    <input
                      type="number"
                      name={`volume-${ev}`}
                      min={0}
                      max={100}
                      value={config[f.volume] as number}
                      onChange={(e) => set({ [f.volume]: Math.max(0, Math.min(100, Number(e.target.value) || 0)) })}
                    />
                  </label>
                  <button
                    type="button"
                    data-action="preview-sound"
                    onClick={() => {
                      const own = config[f.volume] as number;
                      playSound(ev, {
                        name: config[f.sound] as string,
                        custom: config[f.custom] as string,
                        volume: own > 0 ? own : config.Volume,
                      });
                      setPreviewed(ev);
                    }}
                  >
                    {t('notify.preview')}
                  </button>
                </li>
              );
            })}
          </ul>
          <p className="hint">{t('notify.hint')}</p>
          <button type="submit" data-action="save-notify" data-previewed={previewed}>
            {t('notify.save')}
          </button>
        </form>
      )}
    </section>
  );
}
