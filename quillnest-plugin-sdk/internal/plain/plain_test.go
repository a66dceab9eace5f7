package plain

import (
	"strings"
	"testing"
)

// slowRun is the scan byte by byte.
func slowRun(s string) int {
	i := 0
	for i < len(s) && Byte(s[i]) {
		i++
	}
	return i
}

// Every byte value at every offset of the first few blocks, in texts long
// enough for whole blocks and the word and byte tails behind them.
func TestRunEveryByteAtEveryOffset(t *testing.T) {
	for b := 0; b < 256; b++ {
		for n := 0; n <= 70; n += 7 {
			for off := 0; off < n; off++ {
				s := strings.Repeat("a", off) + string([]byte{byte(b)}) + strings.Repeat("z", n-off-1)
				if got, want := Run(s), slowRun(s); got != want {
					t.Fatalf("byte %#x at %d of %d: got %d, want %d", b, off, n, got, want)
				}
			}
		}
	}
	for n := 0; n < 100; n++ {
		if got := Run(strings.Repeat("p", n)); got != n {
			t.Fatalf("plain text of %d: got %d", n, got)
		}
	}
}

// The four-word blocks, the scan where no faster one is built, stop at a
// block boundary at or before the first byte that needs escaping.
func TestWordBlocksStopBeforeTheFirstEscape(t *testing.T) {
	for _, b := range []byte{0x00, 0x1f, '"', '&', '<', '>', '\\', 0x80, 0xff} {
		for off := 0; off < 100; off++ {
			s := strings.Repeat("a", off) + string([]byte{b}) + strings.Repeat("z", 40)
			if got := wordBlocks(s); got != off/32*32 {
				t.Fatalf("byte %#x at %d: got %d, want %d", b, off, got, off/32*32)
			}
		}
	}
}

func BenchmarkRun4MiB(b *testing.B) {
	s := strings.Repeat("x", 4<<20)
	b.SetBytes(int64(len(s)))
	for i := 0; i < b.N; i++ {
		if Run(s) != len(s) {
			b.Fatal("escape found")
		}
	}
}
