/// <reference types="node" />
// A delegated child's generated name in the page's language. The program's
// own name tables are testdata/child_names.json, made and kept current by
// the program's child-name tests: every word of them is one the page knows
// and both catalogues name.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { zhCN } from '../../src/i18n/zh-CN';
import type { MessageKey, Translate } from '../../src/i18n';
import { animalKey, generatedName, NAME_ANIMALS, NAME_VERBS, shownName, verbKey } from '../../src/ui/child_names';

const tables = JSON.parse(fs.readFileSync(path.join(import.meta.dirname, 'testdata', 'child_names.json'), 'utf8')) as Record<
  string,
  string[]
>;
const programNames = Object.values(tables).flat();

const catalogues = { en, 'zh-CN': zhCN } as Record<string, Record<string, string>>;
const say =
  (cat: Record<string, string>): Translate =>
  (key: MessageKey, args = {}) => {
    let s = cat[key] ?? key;
    for (const [k, v] of Object.entries(args)) s = s.split(`{${k}}`).join(String(v));
    return s;
  };

describe("a child's generated name", () => {
  it("is made of words the page knows, each named in both catalogues", () => {
    expect(programNames.length).toBeGreaterThan(0);
    const verbs = new Set(programNames.map((n) => n.split(' ')[0]!));
    const animals = new Set(programNames.map((n) => n.split(' ')[1]!));
    expect([...verbs].filter((w) => !(NAME_VERBS as readonly string[]).includes(w))).toEqual([]);
    expect([...animals].filter((w) => !(NAME_ANIMALS as readonly string[]).includes(w))).toEqual([]);
    for (const [locale, cat] of Object.entries(catalogues)) {
      const missing = [...NAME_VERBS.map(verbKey), ...NAME_ANIMALS.map(animalKey), 'childName.format'].filter((k) => !cat[k]?.trim());
      expect(missing, locale).toEqual([]);
    }
  });

  it.each(Object.keys(catalogues))('is said in %s, each word translated', (locale) => {
    const t = say(catalogues[locale]!);
    const shown = programNames.map((n) => shownName(n, t));
    if (locale === 'en') expect(shown).toEqual(programNames);
    else for (const s of shown) expect(s, s).not.toMatch(/[A-Za-z]/);
    // Two names of different words never read the same.
    expect(new Set(shown).size).toBe(new Set(programNames).size);
  });

  it('is told from a name the user chose, which is shown as it is', () => {
    const t = say(zhCN);
    expect(shownName('Chart Whale', t)).toBe('绘图鲸');
    for (const chosen of ['Gamma', 'Chart', 'Chart Whale 2', 'chart whale', 'Chart  Whale', 'Whale Chart', ' Chart Whale', 'coder-1', '']) {
      expect(generatedName(chosen), chosen).toBeNull();
      expect(shownName(chosen, t)).toBe(chosen);
    }
  });
});
