package sdk

import "github.com/quillnest/quillnest-plugin-sdk/internal/plain"

// A handler that answers with json.RawMessage (an echo, a payload passed
// through from the host) would have json.Marshal validate and compact it
// with two full scans. Raw JSON as the host and most code write it is
// compact already, so one scan that checks it and finds nothing to
// rewrite lets the reply copy it as it stands.

// maxRawDepth bounds the nesting the scan follows; deeper input goes
// through json.Marshal, which has its own limit.
const maxRawDepth = 1000

// compactJSON reports whether raw is exactly one valid JSON value that
// json.Marshal writes back byte for byte: no white space outside strings,
// and no '<', '>', '&', U+2028 or U+2029 inside them (json.Marshal
// escapes those). False says nothing about validity: the caller then
// leaves raw to json.Marshal.
func compactJSON(raw []byte) bool {
	s := rawScanner{data: raw}
	return s.value(0) && s.at == len(raw)
}

// rawScanner walks raw JSON; each step reports false when the input is
// invalid or not in the form compactJSON accepts.
type rawScanner struct {
	data []byte
	at   int
}

func (s *rawScanner) peek() (byte, bool) {
	if s.at < len(s.data) {
		return s.data[s.at], true
	}
	return 0, false
}

func (s *rawScanner) value(depth int) bool {
	c, ok := s.peek()
	if !ok {
		return false
	}
	switch {
	case c == '"':
		return s.str()
	case c == '{':
		return depth < maxRawDepth && s.object(depth+1)
	case c == '[':
		return depth < maxRawDepth && s.array(depth+1)
	case c == '-' || (c >= '0' && c <= '9'):
		return s.number()
	case c == 't':
		return s.word("true")
	case c == 'f':
		return s.word("false")
	case c == 'n':
		return s.word("null")
	}
	return false
}

func (s *rawScanner) word(w string) bool {
	end := s.at + len(w)
	if end > len(s.data) || string(s.data[s.at:end]) != w {
		return false
	}
	s.at = end
	return true
}

func (s *rawScanner) object(depth int) bool {
	s.at++ // '{'
	if c, _ := s.peek(); c == '}' {
		s.at++
		return true
	}
	for {
		if c, _ := s.peek(); c != '"' || !s.str() {
			return false
		}
		if c, _ := s.peek(); c != ':' {
			return false
		}
		s.at++
		if !s.value(depth) {
			return false
		}
		switch c, _ := s.peek(); c {
		case ',':
			s.at++
		case '}':
			s.at++
			return true
		default:
			return false
		}
	}
}

func (s *rawScanner) array(depth int) bool {
	s.at++ // '['
	if c, _ := s.peek(); c == ']' {
		s.at++
		return true
	}
	for {
		if !s.value(depth) {
			return false
		}
		switch c, _ := s.peek(); c {
		case ',':
			s.at++
		case ']':
			s.at++
			return true
		default:
			return false
		}
	}
}

// digits takes one or more decimal digits.
func (s *rawScanner) digits() bool {
	start := s.at
	for s.at < len(s.data) && s.data[s.at] >= '0' && s.data[s.at] <= '9' {
		s.at++
	}
	return s.at > start
}

// number takes -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
func (s *rawScanner) number() bool {
	if c, _ := s.peek(); c == '-' {
		s.at++
	}
	c, ok := s.peek()
	switch {
	case !ok:
		return false
	case c == '0':
		s.at++
	case c >= '1' && c <= '9':
		s.digits()
	default:
		return false
	}
	if c, _ := s.peek(); c == '.' {
		s.at++
		if !s.digits() {
			return false
		}
	}
	if c, _ := s.peek(); c == 'e' || c == 'E' {
		s.at++
		if c, _ := s.peek(); c == '+' || c == '-' {
			s.at++
		}
		if !s.digits() {
			return false
		}
	}
	return true
}

// str takes a string. Bytes that need no escaping are skipped a word at a
// time; invalid UTF-8 is taken as it stands, as json.Marshal copies it.
func (s *rawScanner) str() bool {
	s.at++ // '"'
	d := s.data
	for {
		s.at += plain.Run(bytesText(d[s.at:]))
		if s.at >= len(d) {
			return false
		}
		c := d[s.at]
		switch {
		case c == '"':
			s.at++
			return true
		case c == '\\':
			if !s.escape() {
				return false
			}
		case c < 0x20, c == '<', c == '>', c == '&':
			return false
		case c == 0xE2 && s.at+2 < len(d) && d[s.at+1] == 0x80 && d[s.at+2]&^1 == 0xA8:
			return false // U+2028 or U+2029
		default:
			s.at++
		}
	}
}

// escape takes one backslash escape.
func (s *rawScanner) escape() bool {
	s.at++ // '\\'
	c, ok := s.peek()
	if !ok {
		return false
	}
	s.at++
	switch c {
	case '"', '\\', '/', 'b', 'f', 'n', 'r', 't':
		return true
	case 'u':
		if s.at+4 > len(s.data) {
			return false
		}
		for _, h := range s.data[s.at : s.at+4] {
			if !(h >= '0' && h <= '9' || h >= 'a' && h <= 'f' || h >= 'A' && h <= 'F') {
				return false
			}
		}
		s.at += 4
		return true
	}
	return false
}
