package sdk

import (
	"bytes"
	"encoding/json"
	"errors"
	"io"
	"net/http"
	"testing"
)

func TestForwardLLMChunksDecodesEnvelopesAndBareChunks(t *testing.T) {
	var got []LLMChunk
	forward := ForwardLLMChunks(func(c LLMChunk) error {
		got = append(got, c)
		return nil
	})
	for _, raw := range []string{
		`{"kind":"LLMChunk","data":{"Kind":"text","Text":"hel"}}`,
		`{"Kind":"text","Text":"lo"}`,
	} {
		if err := forward([]byte(raw)); err != nil {
			t.Fatalf("forward %s: %v", raw, err)
		}
	}
	if len(got) != 2 || got[0].Text+got[1].Text != "hello" {
		t.Fatalf("chunks = %+v", got)
	}
	if err := forward([]byte(`not json`)); err == nil {
		t.Fatal("undecodable chunk was accepted")
	}
}

func TestLoadWiresCallablesAndUnloadRemovesThem(t *testing.T) {
	Register(&Plugin{
		OnLoad: func(ctx Context) error {
			ctx.RegisterCallable("echo", func(req Request) (Response, error) {
				return Response{Payload: req.Payload}, nil
			})
			return nil
		},
		OnUnload: func(ctx Context) error {
			ctx.UnregisterCallable("echo")
			return nil
		},
	})
	if err := Load(); err != nil {
		t.Fatal(err)
	}
	resp, err := Invoke("echo", json.RawMessage(`{"a":1}`), nil)
	if err != nil || string(resp.Payload.(json.RawMessage)) != `{"a":1}` {
		t.Fatalf("invoke = %v, %v", resp, err)
	}
	if err := Unload(); err != nil {
		t.Fatal(err)
	}
	if _, err := Invoke("echo", nil, nil); err == nil {
		t.Fatal("unloaded callable still answers")
	}
}

func TestServeHTTPInvokesRegisteredHandlers(t *testing.T) {
	RegisterHTTPHandler("double", func(payload json.RawMessage) (any, error) {
		var n int
		if err := json.Unmarshal(payload, &n); err != nil {
			return nil, err
		}
		return n * 2, nil
	})
	RegisterHTTPHandler("fail", func(json.RawMessage) (any, error) { return nil, errors.New("no") })
	srv, err := ServeHTTP("127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer srv.Close()
	cases := []struct {
		id, body, want string
		status         int
	}{
		{"double", "21", "42", http.StatusOK},
		{"fail", "1", "{\"error\":\"no\"}\n", http.StatusInternalServerError},
		{"missing", "1", "unknown callable missing\n", http.StatusNotFound},
	}
	for _, c := range cases {
		resp, err := http.Post("http://"+srv.Addr()+"/invoke/"+c.id, "application/json", bytes.NewBufferString(c.body))
		if err != nil {
			t.Fatal(err)
		}
		body, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if resp.StatusCode != c.status || string(body) != c.want {
			t.Errorf("%s: %d %q, want %d %q", c.id, resp.StatusCode, body, c.status, c.want)
		}
	}
}
