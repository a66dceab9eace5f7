// A generated image or video in a step: the image and video tools answer
// the path of the file they saved in the project's generated folder; the
// step shows that file inline.
export interface MediaStep {
  kind: 'image' | 'video';
  path: string;
  name: string;
  mime: string;
}

// By the model's tool name or the call it routes to.
const TOOLS: Record<string, MediaStep['kind']> = {
  generate_image: 'image',
  image_generate: 'image',
  generate_video: 'video',
  video_generate: 'video',
};

const TYPES: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  gif: 'image/gif',
  mp4: 'video/mp4',
  webm: 'video/webm',
  mov: 'video/quicktime',
};

// The media a tool's result names, or null when the tool makes none or the
// result is no saved file's path.
export function mediaStepOf(toolName: string, result: string): MediaStep | null {
  const kind = TOOLS[toolName.toLowerCase().replace(/\./g, '_')];
  if (!kind) return null;
  let path = result.trim();
  if (path.startsWith('"')) {
    try {
      const parsed: unknown = JSON.parse(path);
      if (typeof parsed === 'string') path = parsed;
    } catch {
      return null;
    }
  }
  if (!path || path.includes('\n') || !/assets[\\/]generated[\\/]/.test(path)) return null;
  const name = path.split(/[\\/]/).pop() ?? path;
  const ext = (name.includes('.') ? name.split('.').pop() ?? '' : '').toLowerCase();
  const mime = TYPES[ext] ?? (kind === 'video' ? 'video/mp4' : 'image/png');
  return { kind, path, name, mime };
}

// The bytes of standard base64 text; null when it is not base64.
export function bytesOf(base64: string): Uint8Array<ArrayBuffer> | null {
  try {
    const bin = atob(base64.replace(/\s+/g, ''));
    const out = new Uint8Array(new ArrayBuffer(bin.length));
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}
