// A generated image or video shown inline in its step, with its size and a
// download button. The file is read from the agent's project (the only
// place the tools save to) and shown from a local object URL, never from a
// path the page would hand to the browser.
import { createContext, useContext, useEffect, useState } from 'react';
import { PROJECT_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { bytesOf, type MediaStep } from './media_steps';
import { sizeText } from './web_steps';

// The project of the conversation's agent, whose files steps show.
export const MediaProject = createContext('');

export function MediaStepResult({ step }: { step: MediaStep }) {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const projectId = useContext(MediaProject);
  const [media, setMedia] = useState<{ url: string; bytes: number } | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!projectId) return;
    const ctl = new AbortController();
    let url = '';
    gw.call<{ Content?: string } | null>(PROJECT_CALLS.readBase64, { Path: step.path }, { target: projectId, signal: ctl.signal }).then(
      (r) => {
        const bytes = bytesOf(r?.Content ?? '');
        if (!bytes || !bytes.length) {
          setFailed(true);
          return;
        }
        url = URL.createObjectURL(new Blob([bytes], { type: step.mime }));
        setMedia({ url, bytes: bytes.length });
      },
      () => {
        if (!ctl.signal.aborted) setFailed(true);
      },
    );
    return () => {
      ctl.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [gw, projectId, step.path, step.mime]);
  return (
    <div className={`media-step media-${step.kind}`} data-media-step={step.kind} data-loaded={media !== null}>
      {media &&
        (step.kind === 'image' ? (
          <img className="media-preview" src={media.url} alt={step.name} />
        ) : (
          <video className="media-preview" src={media.url} controls preload="metadata" />
        ))}
      {failed && <div className="media-missing">{t('media.fileMissing', { path: step.path })}</div>}
      <div className="row">
        <code className="media-name">{step.name}</code>
        {media && <span className="media-size">{sizeText(media.bytes, locale)}</span>}
        <span className="spacer" />
        {media && (
          <a className="button media-download" data-action="download-media" href={media.url} download={step.name}>
            {t('media.download')}
          </a>
        )}
      </div>
    </div>
  );
}
