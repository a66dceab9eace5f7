// A package folder read into the registration request.
import { describe, expect, it } from 'vitest';
import { packageOf, relativePath, type PackageFile } from '../../src/views/apps/register';

const enc = new TextEncoder();
const file = (path: string, text: string): PackageFile => ({ path, bytes: enc.encode(text) });

describe('packageOf', () => {
  it('takes modules as text and other files as base64 assets, skipping hidden and signature files', () => {
    const req = packageOf([
      file('app.manifest.json', JSON.stringify({ Id: 'demo', Runtime: 'zarvo' })),
      file('main.zarvo', 'export fun ping(): string { return "pong" }'),
      file('lib/util.zarvo', 'export fun one(): int { return 1 }'),
      file('icon.svg', '<svg/>'),
      file('.git/config', 'x'),
      file('sub/.hidden', 'x'),
      file('PACKAGE.sig', 'sig'),
      file('go.sum', 'x'),
      file('app.descriptors.json', '{"Order":{"name":"Order"}}'),
    ]);
    expect(req).toEqual({
      Manifest: { Id: 'demo', Runtime: 'zarvo' },
      EntryModule: 'main.zarvo',
      Modules: {
        'main.zarvo': 'export fun ping(): string { return "pong" }',
        'lib/util.zarvo': 'export fun one(): int { return 1 }',
      },
      Assets: { 'icon.svg': btoa('<svg/>') },
      SchemaDescriptors: { Order: { name: 'Order' } },
    });
  });

  it('keeps an empty module so that the registry can refuse it', () => {
    const req = packageOf([file('app.manifest.json', '{"Id":"e"}'), file('main.zarvo', '')]);
    expect(req).toMatchObject({ Modules: { 'main.zarvo': '' } });
  });

  it('keeps a module that starts with U+FEFF as the program reads it', () => {
    const req = packageOf([file('app.manifest.json', '{"Id":"e"}'), file('main.zarvo', '\uFEFFexport fun f() {}')]);
    expect(req).toMatchObject({ Modules: { 'main.zarvo': '\uFEFFexport fun f() {}' } });
  });

  it('names a native package entry and the problems of a folder without a usable manifest', () => {
    expect(packageOf([file('app.manifest.json', '{"Runtime":"native"}')])).toMatchObject({ EntryModule: 'main.gen.go' });
    expect(packageOf([file('main.zarvo', 'x')])).toBe('noManifest');
    expect(packageOf([file('app.manifest.json', '{not json')])).toBe('badManifest');
    expect(packageOf([file('app.manifest.json', '[1]')])).toBe('badManifest');
  });

  it('reads paths below the chosen folder', () => {
    expect(relativePath('notes/main.zarvo')).toBe('main.zarvo');
    expect(relativePath('notes\\lib\\a.zarvo')).toBe('lib/a.zarvo');
    expect(relativePath('main.zarvo')).toBe('main.zarvo');
  });
});
