// The test plug-ins of the process transport, one program built once per
// behaviour: the behaviour is fixed at build time (-X main.mode=...),
// since the host starts a plug-in with no arguments and a bare
// environment.
package main

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"os"
	"strings"
	"sync"
	"time"

	sdk "github.com/quillnest/quillnest-plugin-sdk"
)

var mode = "echo"

// rawFrame writes a frame past the SDK, for the log payloads the SDK never
// makes itself. Only safe while nothing else writes: inside OnLoad.
func rawFrame(typ byte, payload string) {
	buf := make([]byte, 7+len(payload))
	binary.BigEndian.PutUint32(buf[0:4], uint32(2+len(payload)))
	buf[4] = typ | 0x80
	copy(buf[7:], payload)
	_, _ = os.Stdout.Write(buf)
}

func unary(id string, h sdk.Handler) func(sdk.Context) {
	return func(c sdk.Context) { c.RegisterCallable(id, h) }
}

func main() {
	var wire []func(sdk.Context)
	onLoad := func(sdk.Context) error { return nil }
	switch mode {
	case "echo":
		wire = append(wire,
			unary("echo", func(r sdk.Request) (sdk.Response, error) { return sdk.Response{Payload: r.Payload}, nil }),
			unary("big", func(r sdk.Request) (sdk.Response, error) {
				var n int
				_ = json.Unmarshal(r.Payload, &n)
				return sdk.Response{Payload: strings.Repeat("x", n)}, nil
			}),
			unary("env", func(sdk.Request) (sdk.Response, error) {
				wd, _ := os.Getwd()
				return sdk.Response{Payload: map[string]any{"env": os.Environ(), "dir": wd}}, nil
			}),
			unary("fail", func(sdk.Request) (sdk.Response, error) { return sdk.Response{}, errors.New("it failed") }),
			unary("panic", func(sdk.Request) (sdk.Response, error) { panic("handler blew up") }),
		)
	case "streamer":
		wire = append(wire, func(c sdk.Context) {
			c.RegisterCallableStream("count", func(r sdk.Request, emit func(sdk.Response) error) (sdk.Response, error) {
				var n int
				_ = json.Unmarshal(r.Payload, &n)
				for i := 1; i <= n; i++ {
					if err := emit(sdk.Response{Payload: i}); err != nil {
						return sdk.Response{}, err
					}
				}
				return sdk.Response{Payload: "done"}, nil
			})
		})
	case "crasher":
		wire = append(wire,
			unary("die", func(sdk.Request) (sdk.Response, error) { os.Exit(3); return sdk.Response{}, nil }),
			unary("exit_soon", func(sdk.Request) (sdk.Response, error) {
				go func() {
					time.Sleep(20 * time.Millisecond)
					os.Exit(4)
				}()
				return sdk.Response{Payload: "bye"}, nil
			}),
		)
	case "hanger":
		onLoad = func(sdk.Context) error { select {} }
	case "slow":
		wire = append(wire, unary("sleep", func(r sdk.Request) (sdk.Response, error) {
			var ms int
			_ = json.Unmarshal(r.Payload, &ms)
			time.Sleep(time.Duration(ms) * time.Millisecond)
			return sdk.Response{Payload: ms}, nil
		}))
	case "onload_error":
		onLoad = func(sdk.Context) error { return errors.New("no database") }
	case "reverse":
		// Host events delivered to this plug-in, kept for "heard".
		var heardMu sync.Mutex
		heard := []json.RawMessage{}
		wire = append(wire,
			func(c sdk.Context) {
				c.RegisterEventListener("app_event", func(payload json.RawMessage) error {
					heardMu.Lock()
					heard = append(heard, append(json.RawMessage(nil), payload...))
					heardMu.Unlock()
					return nil
				})
			},
			unary("heard", func(sdk.Request) (sdk.Response, error) {
				heardMu.Lock()
				defer heardMu.Unlock()
				return sdk.Response{Payload: append([]json.RawMessage(nil), heard...)}, nil
			}),
			unary("ask", func(r sdk.Request) (sdk.Response, error) {
				var callID string
				_ = json.Unmarshal(r.Payload, &callID)
				raw, err := sdk.ProcessHost().Invoke(callID, map[string]string{"Key": "k"})
				if err != nil {
					return sdk.Response{Payload: map[string]string{"hostError": err.Error()}}, nil
				}
				return sdk.Response{Payload: json.RawMessage(raw)}, nil
			}),
			// Any reverse call with the request it is given: {"call", "req"}.
			unary("ask_with", func(r sdk.Request) (sdk.Response, error) {
				var in struct {
					Call string          `json:"call"`
					Req  json.RawMessage `json:"req"`
				}
				if err := json.Unmarshal(r.Payload, &in); err != nil {
					return sdk.Response{}, err
				}
				raw, err := sdk.ProcessHost().Invoke(in.Call, in.Req)
				if err != nil {
					return sdk.Response{Payload: map[string]string{"hostError": err.Error()}}, nil
				}
				return sdk.Response{Payload: json.RawMessage(raw)}, nil
			}),
			// The reverse call {"call", "req"} made "times" times in a row,
			// each timed here on the plug-in's side of the bridge: {"ns": [...]}.
			// Benchmarks read the cost of a reverse call without the host's
			// invocation of this callable around it.
			unary("ask_timed", func(r sdk.Request) (sdk.Response, error) {
				var in struct {
					Call  string          `json:"call"`
					Req   json.RawMessage `json:"req"`
					Times int             `json:"times"`
				}
				if err := json.Unmarshal(r.Payload, &in); err != nil {
					return sdk.Response{}, err
				}
				ns := make([]int64, 0, in.Times)
				for i := 0; i < in.Times; i++ {
					start := time.Now()
					if _, err := sdk.ProcessHost().Invoke(in.Call, in.Req); err != nil {
						return sdk.Response{Payload: map[string]string{"hostError": err.Error()}}, nil
					}
					ns = append(ns, time.Since(start).Nanoseconds())
				}
				return sdk.Response{Payload: map[string]any{"ns": ns}}, nil
			}),
			// A streamed "llm.complete" of the request given; the chunks are
			// counted, not kept, so that a long stream costs the plug-in
			// nothing but their reading: {"chunks": n, "final": ...}.
			unary("ask_stream_with", func(r sdk.Request) (sdk.Response, error) {
				n := 0
				raw, err := sdk.ProcessHost().InvokeStream("llm.complete", json.RawMessage(r.Payload), func([]byte) error {
					n++
					return nil
				})
				if err != nil {
					return sdk.Response{Payload: map[string]string{"hostError": err.Error()}}, nil
				}
				return sdk.Response{Payload: map[string]any{"chunks": n, "final": json.RawMessage(raw)}}, nil
			}),
			unary("ask_stream", func(r sdk.Request) (sdk.Response, error) {
				var chunks []string
				raw, err := sdk.ProcessHost().InvokeStream("llm.complete", map[string]any{}, func(c []byte) error {
					chunks = append(chunks, string(c))
					return nil
				})
				if err != nil {
					return sdk.Response{}, err
				}
				return sdk.Response{Payload: map[string]any{"chunks": chunks, "final": json.RawMessage(raw)}}, nil
			}),
		)
	case "panel":
		// A panel's backend: files dropped on the panel are kept, and
		// "drops" reads them back as "name=content"; "die" ends the
		// process as a crash would.
		var mu sync.Mutex
		var dropped []string
		sdk.OnFileDrop(func(entries []sdk.DroppedEntry) error {
			mu.Lock()
			defer mu.Unlock()
			for _, e := range entries {
				dropped = append(dropped, e.Name+"="+string(e.Data))
			}
			return nil
		})
		// The panel's "clipboard" asks the host for the clipboard, as a
		// panel's copy and paste do; the host's refusal goes back to the
		// panel as {"error": text}.
		sdk.RegisterHTTPHandler("clipboard", func(json.RawMessage) (any, error) {
			raw, err := sdk.ProcessHost().Invoke("clipboard.read", map[string]any{})
			if err != nil {
				return map[string]string{"error": err.Error()}, nil
			}
			return json.RawMessage(raw), nil
		})
		wire = append(wire,
			unary("drops", func(sdk.Request) (sdk.Response, error) {
				mu.Lock()
				defer mu.Unlock()
				return sdk.Response{Payload: append([]string{}, dropped...)}, nil
			}),
			unary("die", func(sdk.Request) (sdk.Response, error) { os.Exit(3); return sdk.Response{}, nil }),
		)
	case "logger":
		sdk.Log(sdk.LogLevelInfo, "early line")
		onLoad = func(sdk.Context) error {
			sdk.Log(sdk.LogLevelWarn, "loading")
			rawFrame(0x05, `{"Message":"message only"}`)
			rawFrame(0x05, `{"Level":3}`)
			rawFrame(0x05, `not json`)
			os.Stderr.WriteString(strings.Repeat("e", 1000) + "\n")
			// A line far past the pump's limit is cut, and the pump goes on.
			os.Stderr.WriteString(strings.Repeat("f", 300000) + "\nafter the long line\n")
			return nil
		}
	}
	sdk.Register(&sdk.Plugin{
		Manifest: sdk.Manifest{ID: "test." + mode, Name: mode, Version: "1.0.0"},
		OnLoad: func(c sdk.Context) error {
			for _, w := range wire {
				w(c)
			}
			return onLoad(c)
		},
	})
	sdk.RunProcess()
}
