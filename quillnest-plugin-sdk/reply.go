package sdk

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"sync"
	"unsafe"

	"github.com/quillnest/quillnest-plugin-sdk/internal/plain"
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
	putFrameHead(buf, typ, callID, n)
	return buf, nil
}

// putFrameHead writes the head of a frame of length field n and its call
// id into the first frameHeadLen+len(callID) bytes of buf.
func putFrameHead(buf []byte, typ byte, callID string, n int) {
	binary.BigEndian.PutUint32(buf[0:4], uint32(n))
	buf[4] = typ | msgFlagCallID
	binary.BigEndian.PutUint16(buf[5:7], uint16(len(callID)))
	copy(buf[frameHeadLen:], callID)
}

// directReplyMin is the payload length from which a reply that is written
// unchanged (a string that needs no escaping, compact raw JSON) leaves
// from its own storage instead of being copied behind its frame head: for
// a reply of megabytes the copy costs as much as the scan, and a frame
// buffer that large, whenever the collector has let it go, a fresh
// allocation and its page faults.
const directReplyMin = 64 << 10

// closingQuote ends a string payload written from its own storage.
var closingQuote = []byte{'"'}

// A replyFrame is one frame as it is written: head, then body and tail,
// which are empty unless the payload is written from its own storage.
type replyFrame struct {
	head, body, tail []byte
}

// layOutReply is appendReplyFrame, but for a long payload written
// unchanged, the frame's head goes into dst's storage and the payload is
// left where it is. REQUIRES: the payload is not written to until the
// frame has been.
func layOutReply(dst []byte, typ byte, callID string, v any) (replyFrame, error) {
	var body, tail []byte
	switch v := v.(type) {
	case string:
		if len(v) >= directReplyMin && plain.Run(v) == len(v) {
			body, tail = textBytes(v), closingQuote
		}
	case json.RawMessage:
		if len(v) >= directReplyMin && compactJSON(v) {
			body = v
		}
	}
	head := frameHeadLen + len(callID)
	n := 2 + len(callID) + len(body) + 2*len(tail)
	if body == nil || len(callID) > maxCallIDLen || n > maxProcessFrameLen {
		buf, err := appendReplyFrame(dst, typ, callID, v)
		return replyFrame{head: buf}, err
	}
	buf := roomFor(dst, head+len(tail))[:head+len(tail)]
	putFrameHead(buf, typ, callID, n)
	copy(buf[head:], tail) // a string's opening quote
	return replyFrame{head: buf, body: body, tail: tail}, nil
}

// textBytes views s as bytes without copying it. REQUIRES: nothing
// writes to the view.
func textBytes(s string) []byte {
	type text struct {
		data unsafe.Pointer
		len  int
	}
	return unsafe.Slice((*byte)((*text)(unsafe.Pointer(&s)).data), len(s))
}

// bytesText views b as a string without copying it. REQUIRES: b is not
// written while the view is used.
func bytesText(b []byte) string {
	return *(*string)(unsafe.Pointer(&b))
}

// appendJSONString appends s as json.Marshal encodes a string. The run of
// bytes that need no escaping is found a word at a time and copied as it
// stands; from the first byte that does, the rest goes through
// json.Marshal, which starts there on a rune boundary since every byte
// before it is ASCII.
func appendJSONString(dst []byte, s string) []byte {
	i := plain.Run(s)
	dst = append(dst, '"')
	dst = append(dst, s[:i]...)
	if i == len(s) {
		return append(dst, '"')
	}
	rest, _ := json.Marshal(s[i:]) // a string always encodes
	return append(dst, rest[1:]...)
}
