package sdk

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"sync"
)

// A reply is encoded straight into its frame: the frame head is reserved at
// the front of the buffer the JSON goes into, so a large reply is neither
// copied into a second buffer nor grown step by step. Once written, the
// frame's buffer is kept for the next reply, so that a stream of large
// replies does not allocate, clear and fault in a new buffer for each.

// frameHeadLen is the frame head before a call id: length, type, call-id
// length.
const frameHeadLen = 7

// replyBufs holds buffers of written reply frames (as *[]byte, empty).
var replyBufs sync.Pool

// takeReplyBuf returns an empty buffer for a reply frame, with the room of
// an earlier one when there is one.
func takeReplyBuf() []byte {
	if b, ok := replyBufs.Get().(*[]byte); ok {
		return *b
	}
	return nil
}

// keepReplyBuf hands the buffer of a frame whose write has returned to the
// next reply. REQUIRES: nothing reads or writes buf any more.
func keepReplyBuf(buf []byte) {
	buf = buf[:0]
	replyBufs.Put(&buf)
}

// encodeReplyFrame lays out one frame whose payload is v as json.Marshal
// writes it, byte for byte.
func encodeReplyFrame(typ byte, callID string, v any) ([]byte, error) {
	return appendReplyFrame(nil, typ, callID, v)
}

// roomFor returns dst emptied with room for n bytes, reusing its storage
// when it has that room.
func roomFor(dst []byte, n int) []byte {
	if cap(dst) >= n {
		return dst[:0]
	}
	return make([]byte, 0, n)
}

// appendReplyFrame is encodeReplyFrame laying the frame out in dst's
// storage when it has the room; whatever dst held is overwritten.
func appendReplyFrame(dst []byte, typ byte, callID string, v any) ([]byte, error) {
	if len(callID) > maxCallIDLen {
		return nil, fmt.Errorf("frame callID %q exceeds max %d", callID, maxCallIDLen)
	}
	head := frameHeadLen + len(callID)
	var buf []byte
	switch v := v.(type) {
	case string:
		buf = appendJSONString(roomFor(dst, head+len(v)+2)[:head], v)
	case json.RawMessage:
		// Raw JSON that json.Marshal would write back unchanged is copied
		// as it stands; any other goes through json.Marshal for its
		// compaction, escapes and errors.
		if compactJSON(v) {
			buf = append(roomFor(dst, head+len(v))[:head], v...)
			break
		}
		raw, err := json.Marshal(v)
		if err != nil {
			return nil, err
		}
		buf = append(roomFor(dst, head+len(raw))[:head], raw...)
	default:
		raw, err := json.Marshal(v)
		if err != nil {
			return nil, err
		}
		buf = append(roomFor(dst, head+len(raw))[:head], raw...)
	}
	payload := len(buf) - head
	if payload > maxProcessFrameLen {
		return nil, fmt.Errorf("frame payload %d exceeds max %d", payload, maxProcessFrameLen)
	}
	n := 2 + len(callID) + payload
	if n > maxProcessFrameLen {
		return nil, fmt.Errorf("frame payload %d exceeds max %d", n, maxProcessFrameLen)
	}
	binary.BigEndian.PutUint32(buf[0:4], uint32(n))
	buf[4] = typ | msgFlagCallID
	binary.BigEndian.PutUint16(buf[5:7], uint16(len(callID)))
	copy(buf[frameHeadLen:], callID)
	return buf, nil
}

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
func word[T string | []byte](s T) uint64 {
	_ = s[7]
	return uint64(s[0]) | uint64(s[1])<<8 | uint64(s[2])<<16 | uint64(s[3])<<24 |
		uint64(s[4])<<32 | uint64(s[5])<<40 | uint64(s[6])<<48 | uint64(s[7])<<56
}

// plainByte reports whether b needs no escaping.
func plainByte(b byte) bool {
	return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&'
}

// plainRun returns how many bytes at the start of s need no escaping:
// found four words at a time while they last, then a word, then a byte at
// a time.
func plainRun[T string | []byte](s T) int {
	i := 0
	for i+32 <= len(s) && badBits(word(s[i:]))|badBits(word(s[i+8:]))|badBits(word(s[i+16:]))|badBits(word(s[i+24:])) == 0 {
		i += 32
	}
	for i+8 <= len(s) && badBits(word(s[i:])) == 0 {
		i += 8
	}
	for i < len(s) && plainByte(s[i]) {
		i++
	}
	return i
}

// appendJSONString appends s as json.Marshal encodes a string. The run of
// bytes that need no escaping is found a word at a time and copied as it
// stands; from the first byte that does, the rest goes through
// json.Marshal, which starts there on a rune boundary since every byte
// before it is ASCII.
func appendJSONString(dst []byte, s string) []byte {
	i := plainRun(s)
	dst = append(dst, '"')
	dst = append(dst, s[:i]...)
	if i == len(s) {
		return append(dst, '"')
	}
	rest, _ := json.Marshal(s[i:]) // a string always encodes
	return append(dst, rest[1:]...)
}
