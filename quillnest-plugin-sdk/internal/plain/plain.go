// Package plain finds how much of a text JSON encoding would copy as it
// stands: the bytes json.Marshal writes unchanged inside a string (printable
// ASCII but '"', '\\', '<', '>' and '&'). Replies of several megabytes are
// scanned for them before they are copied into a frame, so the scan goes a
// block at a time: sixteen bytes with SSE2 on amd64, four words elsewhere.
package plain

// SWAR masks: one byte value repeated in every byte of a word.
const (
	lows  = 0x0101010101010101
	highs = 0x8080808080808080
)

// badBits has the high bit set in every byte of w that needs escaping
// (and maybe in bytes above one that does): anything not printable ASCII,
// '"', '\\', '<', '>' and '&'.
func badBits(w uint64) uint64 {
	// (x - lows) &^ x has a high bit set exactly when x has a zero byte
	// (a borrow marks only bytes above a real zero). '"' and '&' differ in
	// bit 2 alone, '<' and '>' in bit 1, so one test finds either of a pair;
	// w - 0x20 per byte sets a high bit exactly when some byte is below 0x20
	// unless a byte is not ASCII, which w's own high bits show.
	pair1 := (w | lows*0x04) ^ lows*'&'
	pair2 := (w | lows*0x02) ^ lows*'>'
	slash := w ^ lows*'\\'
	return (w | (w - lows*0x20) | (pair1-lows)&^pair1 | (pair2-lows)&^pair2 | (slash-lows)&^slash) & highs
}

// word reads the first eight bytes of s, the first in the lowest byte.
func word(s string) uint64 {
	_ = s[7]
	return uint64(s[0]) | uint64(s[1])<<8 | uint64(s[2])<<16 | uint64(s[3])<<24 |
		uint64(s[4])<<32 | uint64(s[5])<<40 | uint64(s[6])<<48 | uint64(s[7])<<56
}

// wordBlocks returns a count of bytes at the start of s that need no
// escaping, found four words at a time: a multiple of 32.
func wordBlocks(s string) int {
	i := 0
	for i+32 <= len(s) && badBits(word(s[i:]))|badBits(word(s[i+8:]))|badBits(word(s[i+16:]))|badBits(word(s[i+24:])) == 0 {
		i += 32
	}
	return i
}

// Byte reports whether b needs no escaping.
func Byte(b byte) bool {
	return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&'
}

// Run returns how many bytes at the start of s need no escaping: found a
// block at a time while they last (blocks), then a word, then a byte at a
// time.
func Run(s string) int {
	i := blocks(s)
	for i+8 <= len(s) && badBits(word(s[i:])) == 0 {
		i += 8
	}
	for i < len(s) && Byte(s[i]) {
		i++
	}
	return i
}
