// A range of turns written to a file and read back is the value the
// program answered, floats and large integers kept, and becomes the
// import that replaces a history with it.
import { describe, expect, it } from 'vitest';
import { F64, U64, encode } from '../../src/gateway/tbc';
import { NotARange } from '../../src/ui/errors';
import { importOf, rangeFile, rangeFileName, readRangeFile, rangeTurns } from '../../src/views/conversation/transfer';

const RANGE = {
  Turns: [
    { Id: 'user-1', Role: 'user', Usage: { CostTotal: new F64(0) } },
    { Id: 'turn-1', Role: 'assistant', Seq: 2n ** 60n },
  ],
  Steps: [{ Id: 's1', TurnId: 'turn-1', Big: new U64(2n ** 64n - 1n) }],
  SummarySegments: [],
  TotalTurns: 2,
  NextSeq: 9,
  NextIdx: 4,
  HasMore: false,
};

describe('range file', () => {
  it('reads back the value it was written from, byte for byte on the wire', () => {
    const back = readRangeFile(rangeFile(RANGE));
    expect(encode(back)).toEqual(encode(RANGE));
    expect(rangeTurns(back)).toBe(2);
  });

  it.each([
    ['not JSON', '{'],
    ['another file', '{"name":"x"}'],
    ['another version', '{"Format":"quillnest.conversation-range","Version":2,"Range":{}}'],
  ])('refuses %s', (_name, text) => expect(() => readRangeFile(text)).toThrow(NotARange));

  it('imports the range as the whole history, its newest turn the head', () => {
    expect(importOf(readRangeFile(rangeFile(RANGE)))).toEqual({
      Session: { Turns: readRangeFile(rangeFile(RANGE))['Turns'], ActiveHead: 1 },
      Steps: readRangeFile(rangeFile(RANGE))['Steps'],
      SummarySegments: [],
      ExploreResults: [],
      NextSeq: 9,
      NextIdx: 4,
    });
  });

  it('names the file by the agent and the time', () => {
    expect(rangeFileName('Helper (fork)', new Date('2026-12-28T15:04:05Z'))).toBe('Helper-fork-2026-12-28-15-04-05.json');
  });
});
