package sdk

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"strconv"

	"github.com/quillnest/quillnest-plugin-sdk/gen"
)

// The invoke envelope arrives with every call. The host writes it in one
// fixed shape: the exact member names, plain strings, the payload in
// base64. Reading that shape by hand skips encoding/json's validating
// pass, its reflection and its second scan of the payload's base64 text.
// Anything off that shape (an unknown or differently cased member, an
// escape, a non-ASCII byte, null where a text is expected, a number with
// a fraction) goes to json.Unmarshal, so the result and every error are
// exactly what json.Unmarshal gives.

// decodeInvokeEnvelope reads an invoke envelope as json.Unmarshal reads it
// into gen.PluginAbiInvokeEnvelope.
func decodeInvokeEnvelope(data []byte) (gen.PluginAbiInvokeEnvelope, error) {
	if env, ok := scanInvokeEnvelope(data); ok {
		return env, nil
	}
	var env gen.PluginAbiInvokeEnvelope
	err := json.Unmarshal(data, &env)
	return env, err
}

// envelopeScanner walks the envelope's bytes; every step reports false
// when the input leaves the shape it reads.
type envelopeScanner struct {
	data []byte
	at   int
}

func (s *envelopeScanner) skipSpace() {
	for s.at < len(s.data) {
		switch s.data[s.at] {
		case ' ', '\t', '\n', '\r':
			s.at++
		default:
			return
		}
	}
}

// consume takes the byte c after any white space.
func (s *envelopeScanner) consume(c byte) bool {
	s.skipSpace()
	if s.at < len(s.data) && s.data[s.at] == c {
		s.at++
		return true
	}
	return false
}

// plainString takes a string of printable ASCII without escapes and
// returns its contents, which then read the same quoted or unquoted.
func (s *envelopeScanner) plainString() ([]byte, bool) {
	if !s.consume('"') {
		return nil, false
	}
	start := s.at
	for s.at < len(s.data) {
		c := s.data[s.at]
		if c == '"' {
			s.at++
			return s.data[start : s.at-1], true
		}
		if c < 0x20 || c >= 0x80 || c == '\\' {
			return nil, false
		}
		s.at++
	}
	return nil, false
}

// base64Text takes a string of base64 and returns the bytes it encodes, as
// json.Unmarshal decodes into a []byte: empty text is an empty, non-nil
// slice. The decoder refuses every byte outside the alphabet but the line
// ends it skips, which JSON allows in a string only escaped: an escape, a
// control byte or a non-ASCII one fails here, so no string that needs
// unquoting is decoded.
func (s *envelopeScanner) base64Text() ([]byte, bool) {
	if !s.consume('"') {
		return nil, false
	}
	end := bytes.IndexByte(s.data[s.at:], '"')
	if end < 0 {
		return nil, false
	}
	text := s.data[s.at : s.at+end]
	if bytes.IndexByte(text, '\n') >= 0 || bytes.IndexByte(text, '\r') >= 0 {
		return nil, false
	}
	s.at += end + 1
	b := make([]byte, base64.StdEncoding.DecodedLen(len(text)))
	n, err := base64.StdEncoding.Decode(b, text)
	if err != nil {
		return nil, false
	}
	return b[:n], true
}

// literal takes the bytes of word, which must not run on into a letter or
// digit of a longer token.
func (s *envelopeScanner) literal(word string) bool {
	s.skipSpace()
	end := s.at + len(word)
	if end > len(s.data) || string(s.data[s.at:end]) != word {
		return false
	}
	if end < len(s.data) {
		switch c := s.data[end]; {
		case c >= 'a' && c <= 'z', c >= 'A' && c <= 'Z', c >= '0' && c <= '9':
			return false
		}
	}
	s.at = end
	return true
}

// integer takes a JSON number without fraction or exponent that fits an
// int64.
func (s *envelopeScanner) integer() (int64, bool) {
	s.skipSpace()
	start := s.at
	if s.at < len(s.data) && s.data[s.at] == '-' {
		s.at++
	}
	digits := s.at
	for s.at < len(s.data) && s.data[s.at] >= '0' && s.data[s.at] <= '9' {
		s.at++
	}
	n := s.at - digits
	if n == 0 || (n > 1 && s.data[digits] == '0') {
		return 0, false
	}
	if s.at < len(s.data) {
		switch s.data[s.at] {
		case '.', 'e', 'E':
			return 0, false
		}
	}
	v, err := strconv.ParseInt(string(s.data[start:s.at]), 10, 64)
	return v, err == nil
}

// scanInvokeEnvelope reads the host's shape of the envelope; false sends
// the input to json.Unmarshal. A member given twice takes its last value,
// as json.Unmarshal does.
func scanInvokeEnvelope(data []byte) (env gen.PluginAbiInvokeEnvelope, ok bool) {
	s := envelopeScanner{data: data}
	if !s.consume('{') {
		return env, false
	}
	if !s.consume('}') {
		for {
			key, ok := s.plainString()
			if !ok || !s.consume(':') {
				return env, false
			}
			switch string(key) {
			case "Callable", "RequestId", "SessionId":
				v, ok := s.plainString()
				if !ok {
					return env, false
				}
				switch string(key) {
				case "Callable":
					env.Callable = string(v)
				case "RequestId":
					env.RequestID = string(v)
				default:
					env.SessionID = string(v)
				}
			case "Payload":
				if s.literal("null") {
					env.Payload = nil
					break
				}
				b, ok := s.base64Text()
				if !ok {
					return env, false
				}
				env.Payload = b
			case "CallSeq":
				v, ok := s.integer()
				if !ok {
					return env, false
				}
				env.CallSeq = v
			default:
				return env, false
			}
			if s.consume(',') {
				continue
			}
			if s.consume('}') {
				break
			}
			return env, false
		}
	}
	s.skipSpace()
	return env, s.at == len(s.data)
}
