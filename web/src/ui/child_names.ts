// A delegated child's generated name in the user's language. The program
// names a child from two words, a verb word and an animal ("Chart Whale"),
// and keeps that English name: its stored files and its peers rely on it.
// The page says such a name in its own language; any other name (one the
// user chose) is shown as it is.
import type { MessageKey, Translate } from '../i18n';

// The words the program's names are made of, as it spells them.
export const NAME_VERBS = [
  'Scout', 'Probe', 'Radar', 'Compass', 'Trail', 'Sonar', 'Range', 'Patrol', 'Drift', 'Roam',
  'Seeker', 'Glance', 'Gaze', 'Browse', 'Scan', 'Survey', 'Chart', 'Map', 'Trace', 'Path',
  'Signal', 'Scope', 'Loom', 'Grid', 'Mark', 'Hint', 'Clue', 'Trek', 'Venture', 'Pioneer',
  'Surge', 'Forge', 'Pulse', 'Anvil', 'Spark', 'Bolt', 'Gear', 'Rivet', 'Flux', 'Hammer',
  'Drill', 'Mesh', 'Switch', 'Toggle', 'Cache', 'Weld', 'Tinker', 'Latch', 'Wire', 'Node',
  'Cog', 'Pivot', 'Grit', 'Helix', 'Beam', 'Solder', 'Frame', 'Piston', 'Atlas',
] as const;
export const NAME_ANIMALS = [
  'Ant', 'Bee', 'Moth', 'Spider', 'Beetle', 'Bat', 'Owl', 'Hawk', 'Fox', 'Wolf',
  'Cat', 'Fish', 'Frog', 'Deer', 'Crow', 'Ape', 'Whale', 'Rabbit', 'Hound', 'Lynx',
  'Raven', 'Seal', 'Crab', 'Eel', 'Dove', 'Wren', 'Mink', 'Pony', 'Boar', 'Bear',
] as const;

type Verb = (typeof NAME_VERBS)[number];
type Animal = (typeof NAME_ANIMALS)[number];

// Each word's catalogue key; the types make a word without one fail to
// compile.
export const verbKey = (w: Verb): MessageKey => `childName.verb.${w}`;
export const animalKey = (w: Animal): MessageKey => `childName.animal.${w}`;

const VERBS: ReadonlySet<string> = new Set(NAME_VERBS);
const ANIMALS: ReadonlySet<string> = new Set(NAME_ANIMALS);

// The two words of a generated name; null for any other name.
export function generatedName(name: string): { verb: Verb; animal: Animal } | null {
  const words = name.split(' ');
  if (words.length !== 2) return null;
  const [verb, animal] = words as [string, string];
  return VERBS.has(verb) && ANIMALS.has(animal) ? { verb: verb as Verb, animal: animal as Animal } : null;
}

// The name as the user reads it.
export function shownName(name: string, t: Translate): string {
  const g = generatedName(name);
  if (!g) return name;
  return t('childName.format', { verb: t(verbKey(g.verb)), animal: t(animalKey(g.animal)) });
}
