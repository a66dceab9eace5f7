package sdk

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"reflect"
	"strings"
	"testing"

	"github.com/quillnest/quillnest-plugin-sdk/gen"
)

// envelopeCases are envelopes in the host's shape and just off it; each
// must decode exactly as json.Unmarshal decodes it, errors included.
var envelopeCases = []string{
	`{"Callable":"greet","Payload":"aGk=","RequestId":"r1"}`,
	`{"Callable":"onLoad","Payload":null}`,
	`{"Callable":"x","Payload":"","SessionId":"s","CallSeq":7}`,
	`{"Callable":"x","Payload":"aGk=","CallSeq":-9223372036854775808}`,
	`{"Callable":"x","CallSeq":9223372036854775808}`,
	`{"Callable":"x","CallSeq":1.5}`,
	`{"Callable":"x","CallSeq":1e3}`,
	`{"Callable":"x","CallSeq":012}`,
	`{"Callable":"x","CallSeq":-}`,
	`{"Callable":"x","CallSeq":-0}`,
	`{"Callable":"x","CallSeq":"3"}`,
	`{"Callable":"a","Callable":"b","Payload":"aGk=","Payload":null}`,
	`{"Payload":null,"Payload":"aGk="}`,
	` { "Callable" : "sp" ,	"Payload" :
"aGk=" } `,
	`{}`,
	`{"callable":"lower case matches too"}`,
	`{"Callable":"esc\"aped"}`,
	`{"Callable":"\u00e9"}`,
	`{"Callable":"é"}`,
	"{\"Callable\":\"bad \xff\"}",
	`{"Callable":null}`,
	`{"Callable":1}`,
	`{"Payload":"not base64!"}`,
	`{"Payload":"aGk"}`,
	`{"Payload":"aGk=\n"}`,
	"{\"Payload\":\"aG\nk=\"}",
	"{\"Payload\":\"aGk=\r\"}",
	`{"Payload":nul}`,
	`{"Payload":nullx}`,
	`{"Payload":[1,2]}`,
	`{"Other":{"deep":[1,"2"]},"Callable":"x"}`,
	`{"Callable":"x"} trailing`,
	`{"Callable":"x"}{}`,
	`{"Callable":"x",}`,
	`{"Callable":"x"`,
	`{"Callable" "x"}`,
	`[]`,
	`null`,
	``,
	`{"Callable":"x","Payload":"` + base64.StdEncoding.EncodeToString([]byte(`"`+strings.Repeat("x", 1022)+`"`)) + `"}`,
}

func decodeLikeUnmarshal(t *testing.T, data string) {
	t.Helper()
	var want gen.PluginAbiInvokeEnvelope
	wantErr := json.Unmarshal([]byte(data), &want)
	got, err := decodeInvokeEnvelope([]byte(data))
	if (err == nil) != (wantErr == nil) || (err != nil && err.Error() != wantErr.Error()) {
		t.Fatalf("%q: error %v, want %v", data, err, wantErr)
	}
	if err == nil && !reflect.DeepEqual(got, want) {
		t.Fatalf("%q: got %#v, want %#v", data, got, want)
	}
}

func TestInvokeEnvelopeDecodesAsUnmarshal(t *testing.T) {
	for _, c := range envelopeCases {
		decodeLikeUnmarshal(t, c)
	}
}

// The host's shape takes the hand-written path; a test that only compared
// results would pass with every envelope sent to json.Unmarshal.
func TestInvokeEnvelopeHostShapeSkipsUnmarshal(t *testing.T) {
	for _, c := range []string{envelopeCases[0], envelopeCases[1], envelopeCases[2], envelopeCases[len(envelopeCases)-1]} {
		if _, ok := scanInvokeEnvelope([]byte(c)); !ok {
			t.Errorf("%q: not read by hand", c)
		}
	}
}

func FuzzInvokeEnvelope(f *testing.F) {
	for _, c := range envelopeCases {
		f.Add(c)
	}
	f.Fuzz(decodeLikeUnmarshal)
}

func BenchmarkInvokeEnvelope1KiB(b *testing.B) {
	data := []byte(envelopeCases[len(envelopeCases)-1])
	b.SetBytes(int64(len(data)))
	for i := 0; i < b.N; i++ {
		if _, err := decodeInvokeEnvelope(data); err != nil {
			b.Fatal(err)
		}
	}
}

// An invoke request read into reused storage decodes into values of its
// own: reading the next request over it changes nothing decoded before.
func TestInvokeEnvelopeOutlivesItsScratch(t *testing.T) {
	var stream bytes.Buffer
	for _, env := range []string{
		`{"Callable":"first","Payload":"` + base64.StdEncoding.EncodeToString([]byte(`"one"`)) + `","RequestId":"q1"}`,
		`{"callable":"second","Payload":"` + base64.StdEncoding.EncodeToString([]byte(`"two, longer"`)) + `"}`,
		`{"Callable":"third","Payload":null}`,
	} {
		buf, err := encodeFrame(msgInvokeReq, "", []byte(env))
		if err != nil {
			t.Fatal(err)
		}
		stream.Write(buf)
	}
	var scratch []byte
	var got []gen.PluginAbiInvokeEnvelope
	for i := 0; i < 3; i++ {
		f, err := readFrameInto(&stream, &scratch)
		if err != nil {
			t.Fatal(err)
		}
		env, err := decodeInvokeEnvelope(f.payload)
		if err != nil {
			t.Fatal(err)
		}
		got = append(got, env)
	}
	want := []string{`first "one" q1`, `second "two, longer" `, `third  `}
	for i, env := range got {
		if s := env.Callable + " " + string(env.Payload) + " " + env.RequestID; s != want[i] {
			t.Errorf("request %d: got %q, want %q", i, s, want[i])
		}
	}
}
