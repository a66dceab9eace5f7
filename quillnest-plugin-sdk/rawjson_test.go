package sdk

import (
	"encoding/json"
	"strings"
	"testing"
)

// rawCases are raw JSON replies; each must be framed exactly as
// json.Marshal writes it, or fail as json.Marshal fails.
var rawCases = []string{
	`{"a":1}`, `{ "k" : 1 }`, `[1,2,{"b":[true,false,null]}]`, `"` + strings.Repeat("x", 1022) + `"`,
	`"<b>"`, `"a&b"`, `"x` + "\u2028" + `"`, `"x` + "\u2029y" + `"`, "\"\xe2\x80\xaa\"", "\"\xff\xfe\"", `"é"`,
	`"\"\\\/\b\f\n\r\t\u00e9\uABCD"`, `"\x"`, `"\u12"`, `"\u12g4"`, "\"tab\there\"", `"open`,
	`0`, `-0`, `-`, `01`, `1.`, `1.5`, `.5`, `1e`, `1e+`, `1E-7`, `-12.25e+10`, `2x`,
	`true`, `tru`, `nulll`, `null`, `{}`, `[]`, `{"a"}`, `{"a":}`, `{1:2}`, `{"a":1,}`, `[1,]`, `[1 2]`,
	` 1`, `1 `, "\n{}", `{"a":1}{}`, ``, strings.Repeat("[", 1001) + strings.Repeat("]", 1001),
	strings.Repeat("[", 10001) + strings.Repeat("]", 10001),
}

func frameLikeMarshal(t *testing.T, raw string) {
	t.Helper()
	v := json.RawMessage(raw)
	want, wantErr := json.Marshal(v)
	buf, err := encodeReplyFrame(msgInvokeResp, "c", v)
	if (err == nil) != (wantErr == nil) || (err != nil && err.Error() != wantErr.Error()) {
		t.Fatalf("%q: error %v, want %v", raw, err, wantErr)
	}
	if err != nil {
		return
	}
	f, err := readFrame(strings.NewReader(string(buf)))
	if err != nil || string(f.payload) != string(want) {
		t.Fatalf("%q: framed %q (%v), want %q", raw, f.payload, err, want)
	}
}

func TestRawReplyFramesAsMarshal(t *testing.T) {
	for _, c := range rawCases {
		frameLikeMarshal(t, c)
	}
}

// Compact raw JSON is copied without json.Marshal; only input it would
// rewrite or refuse is left to it.
func TestRawReplyCompactSkipsMarshal(t *testing.T) {
	for _, c := range rawCases {
		want, err := json.Marshal(json.RawMessage(c))
		unchanged := err == nil && string(want) == c && strings.Count(c, "[") <= maxRawDepth
		if got := compactJSON([]byte(c)); got != unchanged {
			t.Errorf("%q: compactJSON %v, want %v", c, got, unchanged)
		}
	}
}

func FuzzRawReply(f *testing.F) {
	for _, c := range rawCases {
		f.Add(c)
	}
	f.Fuzz(frameLikeMarshal)
}

func BenchmarkRawReplyFrame1KiB(b *testing.B) {
	v := json.RawMessage(`"` + strings.Repeat("x", 1022) + `"`)
	b.SetBytes(int64(len(v)))
	for i := 0; i < b.N; i++ {
		if _, err := encodeReplyFrame(msgInvokeResp, "", v); err != nil {
			b.Fatal(err)
		}
	}
}
