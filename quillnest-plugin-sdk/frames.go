package sdk

import (
	"encoding/binary"
	"fmt"
	"io"
)

// Frame types of the process protocol, before the call-id flag.
const (
	msgInvokeReq       byte = 0x01
	msgInvokeResp      byte = 0x02
	msgReverseReq      byte = 0x03
	msgReverseResp     byte = 0x04
	msgLog             byte = 0x05
	msgError           byte = 0x06
	msgReverseChunk    byte = 0x07
	msgForwardChunk    byte = 0x08
	msgReverseCancel   byte = 0x09
	msgFlagCallID      byte = 0x80
	maxCallIDLen            = 64
	maxProcessFrameLen      = 64 << 20
)

// frame is one frame as read: the type without its flag, the correlation
// id and the payload.
type frame struct {
	typ     byte
	callID  string
	payload []byte
}

// encodeFrame lays one frame out in one buffer: length, type|0x80, call-id
// length, call id, payload. A frame the host could not read is refused.
func encodeFrame(typ byte, callID string, payload []byte) ([]byte, error) {
	if len(callID) > maxCallIDLen {
		return nil, fmt.Errorf("frame callID %q exceeds max %d", callID, maxCallIDLen)
	}
	if len(payload) > maxProcessFrameLen {
		return nil, fmt.Errorf("frame payload %d exceeds max %d", len(payload), maxProcessFrameLen)
	}
	n := 2 + len(callID) + len(payload)
	if n > maxProcessFrameLen {
		return nil, fmt.Errorf("frame payload %d exceeds max %d", n, maxProcessFrameLen)
	}
	buf := make([]byte, 5+n)
	binary.BigEndian.PutUint32(buf[0:4], uint32(n))
	buf[4] = typ | msgFlagCallID
	binary.BigEndian.PutUint16(buf[5:7], uint16(len(callID)))
	copy(buf[7:], callID)
	copy(buf[7+len(callID):], payload)
	return buf, nil
}

// readFrame reads one whole frame; any error leaves the stream unusable.
func readFrame(r io.Reader) (frame, error) { return readFrameInto(r, nil) }

// maxScratchFrame bounds the invoke requests read into reused storage.
const maxScratchFrame = 64 << 10

// readFrameInto is readFrame reading the body of an invoke request of at
// most maxScratchFrame bytes into *scratch (grown when short) instead of
// fresh storage: such a body is decoded into values of their own before
// the next frame is read, so one buffer serves every call and the
// collector sees none of them. REQUIRES: nothing keeps the payload of an
// invoke request read this way past the next read.
func readFrameInto(r io.Reader, scratch *[]byte) (frame, error) {
	var head [5]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return frame{}, err
	}
	n := binary.BigEndian.Uint32(head[0:4])
	if n > maxProcessFrameLen {
		return frame{}, fmt.Errorf("frame payload %d exceeds max %d", n, maxProcessFrameLen)
	}
	var body []byte
	if scratch != nil && head[4] == msgInvokeReq|msgFlagCallID && n <= maxScratchFrame {
		if cap(*scratch) < int(n) {
			*scratch = make([]byte, n)
		}
		body = (*scratch)[:n]
	} else {
		body = make([]byte, n)
	}
	if _, err := io.ReadFull(r, body); err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return frame{}, err
	}
	if head[4]&msgFlagCallID == 0 {
		return frame{}, fmt.Errorf("frame type 0x%02x missing callID flag", head[4])
	}
	typ := head[4] &^ msgFlagCallID
	if n < 2 {
		return frame{}, fmt.Errorf("frame 0x%02x correlation header truncated", typ)
	}
	c := int(binary.BigEndian.Uint16(body[0:2]))
	if 2+c > int(n) {
		return frame{}, fmt.Errorf("frame 0x%02x invalid callID length %d", typ, c)
	}
	return frame{typ: typ, callID: string(body[2 : 2+c]), payload: body[2+c:]}, nil
}
