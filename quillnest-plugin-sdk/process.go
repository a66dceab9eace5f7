package sdk

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"

	"github.com/quillnest/quillnest-plugin-sdk/gen"
)

// hostErrorKey is the member of a reverse reply that carries a host error.
const hostErrorKey = "__host_error__"

// maxEarlyLogs bounds the log entries kept before the frame writer exists.
const maxEarlyLogs = 256

// logEntry is the payload of a log frame.
type logEntry struct {
	Level   int    `json:"Level"`
	Message string `json:"Message"`
}

// process is the plug-in's end of the frame stream: one reader of standard
// input, one writer of standard output guarded by writeMu, and the reverse
// calls in flight by correlation id and the parked read turn, guarded by
// mu.
type process struct {
	writeMu sync.Mutex
	out     io.Writer

	mu      sync.Mutex
	next    uint64
	pending map[string]*reverseCall
	parked  *readTurn // the reading goroutine's turn while it runs an invocation
	http    *HTTPServer

	// The input and the end of serving, fixed before the first frame.
	in    io.Reader
	ended chan error

	// The storage invoke requests are read into; touched only by the
	// goroutine that reads.
	scratch []byte
}

// reverseCall is one open call back into the host.
type reverseCall struct {
	chunks    chan []byte
	done      chan []byte
	abandoned bool // guarded by process.mu: chunks are dropped
}

// earlyMu guards early and active.
var (
	earlyMu sync.Mutex
	early   []logEntry
	active  *process
)

// recordLog sends an entry as a log frame once the process transport runs,
// and keeps it for the first frames until then; false when it was neither
// sent nor kept.
func recordLog(level LogLevel, line string) bool {
	earlyMu.Lock()
	p := active
	if p == nil {
		kept := len(early) < maxEarlyLogs
		if kept {
			early = append(early, logEntry{Level: int(level), Message: line})
		}
		earlyMu.Unlock()
		return kept
	}
	earlyMu.Unlock()
	raw, _ := json.Marshal(logEntry{Level: int(level), Message: line})
	_ = p.write(msgLog, "", raw)
	return true
}

func (p *process) write(typ byte, callID string, payload []byte) error {
	buf, err := encodeFrame(typ, callID, payload)
	if err != nil {
		return err
	}
	return p.writeFrame(buf)
}

// writeReplyFrame writes f under one hold of the write lock, then keeps
// its head's buffer for the next reply.
func (p *process) writeReplyFrame(f replyFrame) error {
	p.writeMu.Lock()
	_, err := p.out.Write(f.head)
	if err == nil && len(f.body) > 0 {
		if _, err = p.out.Write(f.body); err == nil && len(f.tail) > 0 {
			_, err = p.out.Write(f.tail)
		}
	}
	p.writeMu.Unlock()
	keepReplyBuf(f.head)
	return err
}

// writeFrame writes one frame already laid out.
func (p *process) writeFrame(buf []byte) error {
	p.writeMu.Lock()
	defer p.writeMu.Unlock()
	_, err := p.out.Write(buf)
	return err
}

// RunProcess serves the host's frames on standard input and output until
// the host closes standard input (exit status 0); a broken stream or a
// protocol violation ends the process with status 1 after a fatal frame.
func RunProcess() {
	err := runProcess(os.Stdin, os.Stdout)
	if err == nil {
		os.Exit(0)
	}
	fmt.Fprintf(os.Stderr, "plugin fatal: %v\n", err)
	os.Exit(1)
}

// runProcess is RunProcess over any pair of streams: nil at the end of
// input, else the fatal error (already reported to the host).
func runProcess(in io.Reader, out io.Writer) error {
	p := &process{out: out, pending: map[string]*reverseCall{}}
	earlyMu.Lock()
	pendingLogs := early
	early = nil
	active = p
	earlyMu.Unlock()
	for _, e := range pendingLogs {
		raw, _ := json.Marshal(e)
		_ = p.write(msgLog, "", raw)
	}
	ended := make(chan error, 1)
	p.in, p.ended = bufio.NewReaderSize(in, 64<<10), ended
	go p.serve(p.in, ended)
	err := <-ended
	earlyMu.Lock()
	active = nil
	earlyMu.Unlock()
	if p.http != nil {
		_ = p.http.Close()
	}
	if err == nil {
		if uerr := Unload(); uerr != nil {
			fmt.Fprintf(os.Stderr, "unload: %v\n", uerr)
		}
		return nil
	}
	_ = p.write(msgError, "", []byte(err.Error()))
	return err
}

// readTurn is the reading goroutine's state while it runs an invocation
// itself; handedOff (guarded by process.mu) is set once another goroutine
// has taken over the reading.
type readTurn struct {
	handedOff bool
}

// serve reads frames until the input ends, then sends nil to ended, or
// the fatal error. Exactly one goroutine reads at a time. An invocation
// runs on the goroutine that read it, so its reply leaves from a thread
// that is already awake, with no other goroutine to start or wake. While
// it runs, nothing is read, which is safe as long as nothing waits on a
// frame: the host sends no further invocation before this one's reply, and
// a reverse call, the one thing that waits on the host, first hands the
// reading on to a new goroutine (keepReading).
func (p *process) serve(in io.Reader, ended chan<- error) {
	if err := p.serveFrames(in, ended); err != nil {
		ended <- err
	}
}

// keepReading makes sure frames are read while the caller waits on one: if
// the reading goroutine is running an invocation, a new goroutine takes
// over the reading.
func (p *process) keepReading() {
	p.mu.Lock()
	t := p.parked
	p.parked = nil
	if t != nil {
		t.handedOff = true
	}
	p.mu.Unlock()
	if t != nil {
		go p.serve(p.in, p.ended)
	}
}

// serveFrames handles frames until it has handed the reading on (nil), the
// input ends (nil, after sending nil to ended), or the stream fails (the
// fatal error).
func (p *process) serveFrames(in io.Reader, ended chan<- error) error {
	for {
		f, err := readFrameInto(in, &p.scratch)
		if err == io.EOF {
			ended <- nil
			return nil
		}
		if err != nil {
			return fmt.Errorf("read frame: %w", err)
		}
		switch f.typ {
		case msgInvokeReq:
			env, err := decodeInvokeEnvelope(f.payload)
			if err != nil {
				return fmt.Errorf("decode invoke envelope: %w", err)
			}
			if env.Callable == "onLoad" {
				// The load is answered before any other call is read.
				_ = p.write(msgInvokeResp, "", p.onLoad(env.Payload))
				continue
			}
			t := &readTurn{}
			p.mu.Lock()
			p.parked = t
			p.mu.Unlock()
			p.invoke(env)
			p.mu.Lock()
			handedOff := t.handedOff
			if !handedOff {
				p.parked = nil
			}
			p.mu.Unlock()
			if handedOff {
				return nil
			}
		case msgReverseResp:
			p.mu.Lock()
			rc, ok := p.pending[f.callID]
			delete(p.pending, f.callID)
			p.mu.Unlock()
			if !ok {
				return fmt.Errorf("reverse-resp for unknown call %q", f.callID)
			}
			rc.done <- f.payload
		case msgReverseChunk:
			p.mu.Lock()
			rc, ok := p.pending[f.callID]
			drop := !ok || rc.abandoned
			p.mu.Unlock()
			if !drop {
				rc.chunks <- f.payload
			}
		case msgError:
			return fmt.Errorf("host fatal: %s", f.payload)
		default:
			return fmt.Errorf("unexpected message type 0x%02x", f.typ)
		}
	}
}

// onLoad runs the load hook and, when the host gave an address, starts the
// page's data path there.
func (p *process) onLoad(config []byte) []byte {
	var cfg struct {
		HTTPAddr      string `json:"httpAddr"`
		SessionSecret string `json:"sessionSecret"`
		StaticDir     string `json:"staticDir"`
		DataDir       string `json:"dataDir"`
	}
	if len(config) > 0 {
		if err := json.Unmarshal(config, &cfg); err != nil {
			return errorReply(fmt.Errorf("decode on-load configuration: %w", err))
		}
	}
	if err := Load(); err != nil {
		return errorReply(err)
	}
	if strings.TrimSpace(cfg.HTTPAddr) == "" {
		return []byte("{}")
	}
	srv, err := ServeHTTPWith(HTTPOptions{Addr: cfg.HTTPAddr, SessionSecret: cfg.SessionSecret, StaticDir: cfg.StaticDir})
	if err != nil {
		return errorReply(fmt.Errorf("serve http: %w", err))
	}
	p.http = srv
	raw, _ := json.Marshal(map[string]string{"httpAddr": srv.Addr()})
	return raw
}

func errorReply(err error) []byte {
	raw, _ := json.Marshal(map[string]string{"error": err.Error()})
	return raw
}

// invoke runs one callable on a goroutine of its own; a panic is answered
// as an error, the process goes on.
func (p *process) invoke(env gen.PluginAbiInvokeEnvelope) {
	// framed: the reply is laid out as a frame (in frame), else out is a
	// bare payload.
	framed := false
	var frame replyFrame
	reply := func() (out []byte) {
		defer func() {
			if r := recover(); r != nil {
				fmt.Fprintf(os.Stderr, "panic in %s: %v\n%s", env.Callable, r, debug.Stack())
				out = errorReply(fmt.Errorf("panic: %v", r))
			}
		}()
		payload := json.RawMessage(env.Payload)
		if len(payload) == 0 {
			payload = json.RawMessage("null")
		}
		if strings.HasPrefix(env.Callable, eventRoutePrefix) {
			if err := DispatchEvent(strings.TrimPrefix(env.Callable, eventRoutePrefix), payload); err != nil {
				return errorReply(err)
			}
			return []byte("{}")
		}
		emit := func(r Response) error {
			f, err := layOutReply(takeReplyBuf(), msgForwardChunk, "", r.Payload)
			if err != nil {
				return err
			}
			return p.writeReplyFrame(f)
		}
		resp, err := Invoke(env.Callable, payload, emit)
		if err != nil {
			return errorReply(err)
		}
		f, err := layOutReply(takeReplyBuf(), msgInvokeResp, "", resp.Payload)
		if err != nil {
			return errorReply(fmt.Errorf("encode reply: %w", err))
		}
		framed, frame = true, f
		return nil
	}()
	if framed {
		_ = p.writeReplyFrame(frame)
		return
	}
	_ = p.write(msgInvokeResp, "", reply)
}

// eventRoutePrefix names a host event delivered as a callable.
const eventRoutePrefix = "__event__:"

// ErrNoProcessHost is what the process host answers outside the process
// transport.
var ErrNoProcessHost = errors.New("sdk: not running under the plug-in process transport")

// processHost is the Host of a plug-in process: reverse calls numbered
// "r1", "r2", ... over the frame stream.
type processHost struct{}

// ProcessHost is the host interface of a plug-in process.
func ProcessHost() CanceledHost { return processHost{} }

func (processHost) Invoke(callID string, payload any) ([]byte, error) {
	return processHost{}.InvokeStreamCtx(context.Background(), callID, payload, nil)
}

func (processHost) InvokeStream(callID string, payload any, onChunk func([]byte) error) ([]byte, error) {
	return processHost{}.InvokeStreamCtx(context.Background(), callID, payload, onChunk)
}

func (processHost) InvokeStreamCtx(ctx context.Context, callID string, payload any, onChunk func([]byte) error) ([]byte, error) {
	earlyMu.Lock()
	p := active
	earlyMu.Unlock()
	if p == nil {
		return nil, ErrNoProcessHost
	}
	rawPayload, err := json.Marshal(payload)
	if err != nil {
		return nil, fmt.Errorf("sdk: encode %s request: %w", callID, err)
	}
	body, _ := json.Marshal(struct {
		CallID  string          `json:"callID"`
		Payload json.RawMessage `json:"payload"`
		Stream  bool            `json:"stream,omitempty"`
	}{callID, rawPayload, onChunk != nil})
	rc := &reverseCall{chunks: make(chan []byte, 16), done: make(chan []byte, 1)}
	p.mu.Lock()
	p.next++
	id := "r" + strconv.FormatUint(p.next, 10)
	p.pending[id] = rc
	p.mu.Unlock()
	p.keepReading()
	if err := p.write(msgReverseReq, id, body); err != nil {
		p.mu.Lock()
		delete(p.pending, id)
		p.mu.Unlock()
		return nil, err
	}
	var chunkErr error
	abandon := func(cause error) {
		p.mu.Lock()
		already := rc.abandoned
		rc.abandoned = true
		p.mu.Unlock()
		if !already {
			chunkErr = cause
			_ = p.write(msgReverseCancel, id, nil)
		}
	}
	for {
		select {
		case c := <-rc.chunks:
			if onChunk != nil && chunkErr == nil {
				if err := onChunk(c); err != nil {
					abandon(err)
				}
			}
		case <-ctx.Done():
			abandon(ctx.Err())
			ctx = context.Background()
		case reply := <-rc.done:
			// Chunks that arrived before the reply are still queued.
			for drained := false; !drained; {
				select {
				case c := <-rc.chunks:
					if onChunk != nil && chunkErr == nil {
						if err := onChunk(c); err != nil {
							chunkErr = err
						}
					}
				default:
					drained = true
				}
			}
			if chunkErr != nil {
				return nil, chunkErr
			}
			var he map[string]json.RawMessage
			if json.Unmarshal(reply, &he) == nil {
				if raw, ok := he[hostErrorKey]; ok {
					var text string
					if json.Unmarshal(raw, &text) == nil && text != "" {
						return nil, errors.New(text)
					}
				}
			}
			return reply, nil
		}
	}
}
