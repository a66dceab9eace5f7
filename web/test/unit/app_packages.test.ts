// A chosen package archive read for the install dialog, and the signer's
// fingerprint as the registry names it.
import { createHash } from 'node:crypto';
import { deflateRawSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { exportFileName, fingerprintOf, previewOf, shortHash, toBase64 } from '../../src/views/apps/packages';

// A ZIP archive of the entries, each stored or deflated (CRCs left zero:
// the page reads the manifest only, the registry checks the archive).
function zip(entries: { name: string; text: string; deflate?: boolean }[]): Uint8Array {
  const enc = new TextEncoder();
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(enc.encode(e.name));
    const raw = Buffer.from(enc.encode(e.text));
    const data = e.deflate ? deflateRawSync(raw) : raw;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(e.deflate ? 8 : 0, 8);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(e.deflate ? 8 : 0, 10);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(raw.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += 30 + name.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...locals, dir, end]));
}

const manifest = JSON.stringify({ Id: 'notes', Name: 'Notes', Version: '1.2.0', Runtime: 'zarvo', Permissions: ['zarvo.invoke'] });

describe('previewOf', () => {
  it('reads the top-level manifest, deflated or stored, and sees a signature', async () => {
    for (const deflate of [true, false]) {
      const got = await previewOf(
        zip([
          { name: 'sub/app.manifest.json', text: '{"Id":"decoy"}' },
          { name: 'app.manifest.json', text: manifest, deflate },
          { name: 'main.zarvo', text: 'export fun ping() {}', deflate },
          { name: 'PACKAGE.sig', text: 'c2ln' },
        ]),
      );
      expect(got).toEqual({
        id: 'notes',
        name: 'Notes',
        version: '1.2.0',
        runtime: 'zarvo',
        permissions: ['zarvo.invoke'],
        signed: true,
      });
    }
  });

  it.each([
    ['not an archive', new TextEncoder().encode('plain text, no zip'), 'notZip'],
    ['manifest only in a subfolder', zip([{ name: 'sub/app.manifest.json', text: manifest }]), 'noManifest'],
    ['manifest not JSON', zip([{ name: 'app.manifest.json', text: '{', deflate: true }]), 'badManifest'],
    ['manifest without Id', zip([{ name: 'app.manifest.json', text: '{"Name":"x"}' }]), 'badManifest'],
  ])('%s', async (_name, bytes, problem) => {
    expect(await previewOf(bytes)).toBe(problem);
  });
});

describe('fingerprints and names', () => {
  it('names a key by the SHA-256 of its raw bytes', async () => {
    const key = new Uint8Array(32).map((_, i) => i * 7);
    const expected = createHash('sha256').update(key).digest('hex');
    expect(await fingerprintOf(toBase64(key))).toBe(expected);
    expect(shortHash(expected)).toBe(expected.slice(0, 12));
  });

  it('downloads under a file name made of the app id', () => {
    expect(exportFileName('web-greeter')).toBe('web-greeter.zip');
    expect(exportFileName('../x y')).toBe('.._x_y.zip');
    expect(exportFileName('')).toBe('app.zip');
  });
});
