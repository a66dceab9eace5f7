package sdk

import (
	"bytes"
	"encoding/json"
	"strings"
	"testing"
)

// The reply frame's JSON must be exactly what json.Marshal writes, whatever
// bytes the string holds and wherever the first one needing escape sits.
func TestReplyFrameMatchesMarshal(t *testing.T) {
	long := strings.Repeat("abcdefgh", 100)
	cases := []any{
		"", "x", "plain ascii text", long, long + "<", "<" + long, long[:13] + "&" + long,
		"quote\" back\\slash", "tab\tnew\nret\r", "\x00\x01\x1f\x7f", "é ü 中文", long + "\u2028\u2029",
		"bad \xff utf8 \xc3", long[:7] + "\xe2\x80\xa8" + long, "12345678>", "1234567\x80",
		map[string]any{"a": []int{1, 2}, "b": "<&>"}, json.RawMessage(`{ "k" : 1 }`), 42, nil,
	}
	for _, v := range cases {
		want, err := json.Marshal(v)
		if err != nil {
			t.Fatal(err)
		}
		buf, err := encodeReplyFrame(msgInvokeResp, "r7", v)
		if err != nil {
			t.Fatalf("%q: %v", v, err)
		}
		f, err := readFrame(strings.NewReader(string(buf)))
		if err != nil {
			t.Fatalf("%q: %v", v, err)
		}
		if f.typ != msgInvokeResp || f.callID != "r7" || string(f.payload) != string(want) {
			t.Errorf("%q: got %x %q %q, want %q", v, f.typ, f.callID, f.payload, want)
		}
	}
}

// Every single byte value, at every offset within a word, encodes as
// json.Marshal encodes it.
func TestReplyStringEveryByteAtEveryOffset(t *testing.T) {
	for b := 0; b < 256; b++ {
		for off := 0; off < 9; off++ {
			s := strings.Repeat("y", off) + string([]byte{byte(b)}) + "tail-of-it"
			want, _ := json.Marshal(s)
			if got := appendJSONString(nil, s); string(got) != string(want) {
				t.Fatalf("byte %#x at %d: got %q, want %q", b, off, got, want)
			}
		}
	}
}

// A frame laid out in the storage of an earlier one, larger or smaller,
// with or without a call id, is the frame laid out afresh.
func TestReplyFrameInReusedBufferMatchesFresh(t *testing.T) {
	type reply struct {
		callID string
		v      any
	}
	replies := []reply{
		{"r12", strings.Repeat("stale ", 200)}, {"", "short"}, {"r3", json.RawMessage(`{"a":[1,2]}`)},
		{"", json.RawMessage(`{ "spaced" : true }`)}, {"r4", map[string]int{"n": 1}}, {"", ""},
	}
	buf := make([]byte, 0, 16)
	for _, r := range replies {
		want, err := encodeReplyFrame(msgInvokeResp, r.callID, r.v)
		if err != nil {
			t.Fatal(err)
		}
		got, err := appendReplyFrame(buf, msgInvokeResp, r.callID, r.v)
		if err != nil || string(got) != string(want) {
			t.Fatalf("%q: got %q (%v), want %q", r.v, got, err, want)
		}
		buf = got[:0]
	}
}

// A long reply written from its own storage goes out as the frame laid
// out in one buffer would: whatever the payload, with or without a call
// id, each written frame reads back as json.Marshal's bytes.
func TestLaidOutReplyWritesTheFrameOfMarshal(t *testing.T) {
	long := strings.Repeat("abcdefgh", directReplyMin/8)
	cases := []struct {
		v      any
		direct bool // written from its own storage
	}{
		{long, true}, {long[:directReplyMin-1], false}, {long + "<", false}, {"é" + long, false},
		{json.RawMessage(`"` + long + `"`), true}, {json.RawMessage(`[ "` + long + `"]`), false},
		{json.RawMessage(`"` + long[:directReplyMin-3] + `"`), false}, {"short", false}, {map[string]string{"k": long}, false},
	}
	for _, callID := range []string{"", "r9"} {
		var out bytes.Buffer
		p := &process{out: &out}
		for _, c := range cases {
			want, err := json.Marshal(c.v)
			if err != nil {
				t.Fatal(err)
			}
			f, err := layOutReply(make([]byte, 0, 4), msgForwardChunk, callID, c.v)
			if err != nil {
				t.Fatal(err)
			}
			if got := len(f.body) > 0; got != c.direct {
				t.Errorf("%.20q: written from its own storage %v, want %v", c.v, got, c.direct)
			}
			if err := p.writeReplyFrame(f); err != nil {
				t.Fatal(err)
			}
			got, err := readFrame(&out)
			if err != nil || got.typ != msgForwardChunk || got.callID != callID || !bytes.Equal(got.payload, want) {
				t.Fatalf("%.20q: got %x %q %.40q (%v), want %.40q", c.v, got.typ, got.callID, got.payload, err, want)
			}
		}
		if out.Len() != 0 {
			t.Fatalf("%d bytes left behind the frames", out.Len())
		}
	}
}

func TestReplyFrameRefusesLongCallID(t *testing.T) {
	if _, err := encodeReplyFrame(msgInvokeResp, strings.Repeat("c", maxCallIDLen+1), "x"); err == nil {
		t.Fatal("a call id over the limit was accepted")
	}
}

func BenchmarkReplyFrame4MiB(b *testing.B) {
	s := strings.Repeat("x", 4<<20)
	b.SetBytes(int64(len(s)))
	for i := 0; i < b.N; i++ {
		if _, err := encodeReplyFrame(msgInvokeResp, "", s); err != nil {
			b.Fatal(err)
		}
	}
}

func BenchmarkLaidOutReply4MiB(b *testing.B) {
	s := strings.Repeat("x", 4<<20)
	b.SetBytes(int64(len(s)))
	var buf []byte
	for i := 0; i < b.N; i++ {
		f, err := layOutReply(buf, msgInvokeResp, "", s)
		if err != nil {
			b.Fatal(err)
		}
		buf = f.head[:0]
	}
}

func BenchmarkMarshalAndFrame4MiB(b *testing.B) {
	s := strings.Repeat("x", 4<<20)
	b.SetBytes(int64(len(s)))
	for i := 0; i < b.N; i++ {
		raw, _ := json.Marshal(s)
		if _, err := encodeFrame(msgInvokeResp, "", raw); err != nil {
			b.Fatal(err)
		}
	}
}
