// The conversation's desktop-window tools, through the host's native
// services: in the composer, paste (images and text) and copy from the
// system clipboard and a native file picker; on a file change, a handle
// that drags the file out of the page. Outside the desktop window there is
// no host and none of them shows.
import { useContext, useRef } from 'react';
import { PROJECT_CALLS } from '../../gateway/api';
import { useGateway, useNativeHost } from '../../gateway/context';
import type { NativeHost } from '../../gateway/native_host';
import {
  baseName,
  dragOut,
  isAbsolutePath,
  pickFiles,
  pngDataURL,
  readClipboard,
  startScreenshot,
  writeClipboard,
} from '../../gateway/native_services';
import { useT } from '../../i18n';
import { errorText, useToast } from '../../ui/toasts';
import { MediaProject } from './MediaSteps';

// An image pasted into the composer, sent with the message.
export interface ComposerImage {
  pngB64: string;
}

// The message's images as the chat submit takes them.
export function imagesOf(images: ComposerImage[]) {
  return images.map((i) => ({ URL: pngDataURL(i.pngB64), MimeType: 'image/png', Alt: '' }));
}

export function ComposerTools({
  host,
  text,
  selection,
  onPaste,
  onScreenshot,
  onFiles,
}: {
  host: NativeHost;
  text: string;
  // The composer's selected text, or empty.
  selection: () => string;
  onPaste: () => void;
  onScreenshot: () => void;
  onFiles: (paths: string[]) => void;
}) {
  const t = useT();
  const toast = useToast();
  return (
    <span className="composer-tools row" data-host-tools="composer">
      <button type="button" data-action="host-paste" title={t('conv.hostPasteHint')} onClick={onPaste}>
        {t('conv.hostPaste')}
      </button>
      <button type="button" data-action="host-screenshot" title={t('conv.hostScreenshotHint')} onClick={onScreenshot}>
        {t('conv.hostScreenshot')}
      </button>
      <button
        type="button"
        data-action="host-copy"
        disabled={!text}
        onClick={() => void writeClipboard(host, { text: selection() || text }).catch((e: unknown) => toast(errorText(e)))}
      >
        {t('conv.hostCopy')}
      </button>
      <button
        type="button"
        data-action="host-pick-files"
        onClick={() =>
          void pickFiles(host, { multiple: true, title: t('conv.pickFilesTitle') }).then(
            (paths) => paths.length && onFiles(paths),
            (e: unknown) => toast(errorText(e)),
          )
        }
      >
        {t('conv.pickFiles')}
      </button>
    </span>
  );
}

export function ComposerImages({
  host,
  images,
  onRemove,
}: {
  host: NativeHost;
  images: ComposerImage[];
  onRemove: (index: number) => void;
}) {
  const t = useT();
  const toast = useToast();
  if (!images.length) return null;
  return (
    <div className="composer-images row" data-composer-images={images.length}>
      {images.map((img, i) => (
        <figure key={i} className="composer-image" data-composer-image={i}>
          <img src={pngDataURL(img.pngB64)} alt={t('conv.pastedImage')} />
          <button
            type="button"
            data-action="host-copy-image"
            onClick={() => void writeClipboard(host, { pngB64: img.pngB64 }).catch((e: unknown) => toast(errorText(e)))}
          >
            {t('conv.copyImage')}
          </button>
          <button type="button" data-action="remove-image" onClick={() => onRemove(i)}>
            {t('conv.removeImage')}
          </button>
        </figure>
      ))}
    </div>
  );
}

// Reads the clipboard for the composer: the image is handed on, the text
// given back to be put where the caret is.
export async function pasteFromHost(host: NativeHost, onImage: (img: ComposerImage) => void): Promise<string> {
  const c = await readClipboard(host);
  if (c.hasImage) onImage({ pngB64: c.pngB64 });
  return c.hasText ? c.text : '';
}

// Opens the host's screenshot overlay for the composer: the chosen region
// is handed on as a pasted image would be; giving up hands on nothing.
export async function screenshotFromHost(host: NativeHost, onImage: (img: ComposerImage) => void): Promise<void> {
  const shot = await startScreenshot(host);
  if (shot) onImage({ pngB64: shot.pngB64 });
}

// A handle on a file change that drags the file out: a path on disk as it
// is, a project's file as its content read from the project (it lands in a
// folder "changes"). The drag starts at the first move with the button
// held, as the host carries on with that button.
export function DragOutHandle({ path }: { path: string }) {
  const host = useNativeHost();
  const gw = useGateway();
  const projectId = useContext(MediaProject);
  const t = useT();
  const toast = useToast();
  const content = useRef<Promise<string> | null>(null);
  if (!host) return null;
  const read = () => {
    if (isAbsolutePath(path) || !projectId) return;
    content.current ??= gw
      .call<{ Content?: string } | null>(PROJECT_CALLS.read, { Path: path }, { target: projectId })
      .then((r) => r?.Content ?? '');
  };
  return (
    <span
      className="drag-out"
      role="button"
      tabIndex={0}
      data-action="drag-out"
      title={t('conv.dragOutHint')}
      onPointerEnter={read}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        read();
        const el = e.currentTarget;
        // The moves that follow come here even once they leave the handle.
        el.setPointerCapture?.(e.pointerId);
        const start = async () => {
          el.removeEventListener('pointermove', start);
          try {
            if (isAbsolutePath(path) || !content.current) {
              await dragOut(host, { localPaths: [path] });
            } else {
              await dragOut(host, { files: [{ name: baseName(path), content: await content.current }], root: 'changes' });
            }
          } catch (err) {
            toast(errorText(err));
          }
        };
        el.addEventListener('pointermove', start);
        el.addEventListener('pointerup', () => el.removeEventListener('pointermove', start), { once: true });
      }}
    >
      {t('conv.dragOut')}
    </span>
  );
}
