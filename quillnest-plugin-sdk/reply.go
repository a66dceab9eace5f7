package sdk

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
)

// A reply is encoded straight into its frame: the frame head is reserved at
// the front of the buffer the JSON goes into, so a large reply is neither
// copied into a second buffer nor grown step by step.

// frameHeadLen is the frame head before a call id: length, type, call-id
// length.
const frameHeadLen = 7

// encodeReplyFrame lays out one frame whose payload is v as json.Marshal
// writes it, byte for byte.
func encodeReplyFrame(typ byte, callID string, v any) ([]byte, error) {
	if len(callID) > maxCallIDLen {
		return nil, fmt.Errorf("frame callID %q exceeds max %d", callID, maxCallIDLen)
	}
	head := frameHeadLen + len(callID)
	var buf []byte
	switch v := v.(type) {
	case string:
		buf = appendJSONString(make([]byte, head, head+len(v)+2), v)
	case json.RawMessage:
		// Raw JSON that json.Marshal would write back unchanged is copied
		// as it stands; any other goes through json.Marshal for its
		// compaction, escapes and errors.
		if compactJSON(v) {
			buf = append(make([]byte, head, head+len(v)), v...)
			break
		}
		raw, err := json.Marshal(v)
		if err != nil {
			return nil, err
		}
		buf = append(make([]byte, head, head+len(raw)), raw...)
	default:
		raw, err := json.Marshal(v)
		if err != nil {
			return nil, err
		}
		buf = append(make([]byte, head, head+len(raw)), raw...)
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

// plainWord reports whether none of the eight bytes of w needs escaping:
// each is printable ASCII and none is '"', '\\', '<', '>' or '&'.
func plainWord(w uint64) bool {
	// A byte is zero in x exactly when the expression sets its high bit.
	zero := func(x uint64) uint64 { return (x - lows) & ^x & highs }
	bad := w & highs                    // not ASCII
	bad |= (w - lows*0x20) & ^w & highs // below 0x20
	bad |= zero(w ^ (lows * '"'))
	bad |= zero(w ^ (lows * '\\'))
	bad |= zero(w ^ (lows * '<'))
	bad |= zero(w ^ (lows * '>'))
	bad |= zero(w ^ (lows * '&'))
	return bad == 0
}

// word reads the first eight bytes of s, the first in the lowest byte.
func word(s string) uint64 {
	_ = s[7]
	return uint64(s[0]) | uint64(s[1])<<8 | uint64(s[2])<<16 | uint64(s[3])<<24 |
		uint64(s[4])<<32 | uint64(s[5])<<40 | uint64(s[6])<<48 | uint64(s[7])<<56
}

// plainByte is plainWord for one byte.
func plainByte(b byte) bool {
	return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&'
}

// appendJSONString appends s as json.Marshal encodes a string. The run of
// bytes that need no escaping is found eight bytes at a time and copied
// as it stands; from the first byte that does, the rest goes through
// json.Marshal, which starts there on a rune boundary since every byte
// before it is ASCII.
func appendJSONString(dst []byte, s string) []byte {
	i := 0
	for i+8 <= len(s) && plainWord(word(s[i:i+8])) {
		i += 8
	}
	for i < len(s) && plainByte(s[i]) {
		i++
	}
	dst = append(dst, '"')
	dst = append(dst, s[:i]...)
	if i == len(s) {
		return append(dst, '"')
	}
	rest, _ := json.Marshal(s[i:]) // a string always encodes
	return append(dst, rest[1:]...)
}
