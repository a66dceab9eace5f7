package sdk

import (
	"bytes"
	"encoding/json"
	"errors"
	"io"
	"net/http"
	"strings"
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

func TestSessionSecretGuardsTheDataPath(t *testing.T) {
	RegisterHTTPHandler("ping", func(json.RawMessage) (any, error) { return "pong", nil })
	secret := strings.Repeat("ab", 32)
	srv, err := ServeHTTPWith(HTTPOptions{Addr: "127.0.0.1:0", SessionSecret: secret, StaticDir: t.TempDir()})
	if err != nil {
		t.Fatal(err)
	}
	defer srv.Close()
	cases := []struct {
		name   string
		header string
		cookie string
		status int
	}{
		{"no credential", "", "", http.StatusUnauthorized},
		{"proxy token", signToken(secret, "gateway-proxy"), "", http.StatusOK},
		{"forged proxy token", "gateway-proxy." + strings.Repeat("0", 64), "", http.StatusUnauthorized},
		{"other subject as proxy token", signToken(secret, "sess-1"), "", http.StatusUnauthorized},
		{"view-session cookie", "", signToken(secret, "sess-1"), http.StatusOK},
		{"cookie of another secret", "", signToken(strings.Repeat("cd", 32), "sess-1"), http.StatusUnauthorized},
	}
	for _, c := range cases {
		req, _ := http.NewRequest(http.MethodPost, "http://"+srv.Addr()+"/invoke/ping", strings.NewReader("null"))
		if c.header != "" {
			req.Header.Set("X-Zarvo-Gateway-Token", c.header)
		}
		if c.cookie != "" {
			req.AddCookie(&http.Cookie{Name: "zarvo_session", Value: c.cookie})
		}
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		resp.Body.Close()
		if resp.StatusCode != c.status {
			t.Errorf("%s: %d, want %d", c.name, resp.StatusCode, c.status)
		}
	}
}

func TestFileDropReachesTheHandler(t *testing.T) {
	got := make(chan []DroppedEntry, 1)
	OnFileDrop(func(entries []DroppedEntry) error {
		got <- entries
		return nil
	})
	defer OnFileDrop(nil)
	srv, err := ServeHTTP("127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer srv.Close()
	base := "http://" + srv.Addr() + "/__sdk/file-drop/" + newDropID()
	post := func(url, body string) string {
		resp, err := http.Post(url, "application/octet-stream", strings.NewReader(body))
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		b, _ := io.ReadAll(resp.Body)
		return string(b)
	}
	if r := post(base+"/begin", `{"entries":[{"name":"d","relPath":"d","isDir":true},{"name":"a.txt","relPath":"d/a.txt","size":5}]}`); !strings.Contains(r, `"accepted":true`) {
		t.Fatalf("begin: %s", r)
	}
	post(base+"/1", "hello")
	post(base+"/end", "")
	entries := <-got
	if len(entries) != 2 || entries[1].RelPath != "d/a.txt" || string(entries[1].Data) != "hello" || !entries[0].IsDir {
		t.Fatalf("entries: %+v", entries)
	}
}
