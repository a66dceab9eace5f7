package sdk

import (
	"context"
	"encoding/json"
	"fmt"
	"os"
	"sync"
	"time"
)

// Host is the plug-in's way back into the host: a unary call by host call
// id and a streaming call whose chunks arrive, as raw JSON, before the
// terminal reply. Payloads are encoded as JSON.
type Host interface {
	Invoke(callID string, payload any) ([]byte, error)
	InvokeStream(callID string, payload any, onChunk func([]byte) error) ([]byte, error)
}

// CanceledHost is a Host that can abort a stream: when ctx ends, it asks
// the host to stop the upstream work and returns ctx's error.
type CanceledHost interface {
	Host
	InvokeStreamCtx(ctx context.Context, callID string, payload any, onChunk func([]byte) error) ([]byte, error)
}

// StreamChunk is the envelope of one streamed chunk: its kind and its
// data.
type StreamChunk struct {
	Kind string          `json:"kind"`
	Data json.RawMessage `json:"data"`
}

// LLMUsage counts the tokens of one model call.
type LLMUsage struct {
	InputTokens  int64 `json:"InputTokens,omitempty"`
	OutputTokens int64 `json:"OutputTokens,omitempty"`
}

// LLMChunk is one decoded chunk of a model stream: text, a tool call's
// input as it grows, usage, or the reason the model stopped.
type LLMChunk struct {
	Kind       string          `json:"Kind"`
	Text       string          `json:"Text,omitempty"`
	Usage      json.RawMessage `json:"Usage,omitempty"`
	ToolUseID  string          `json:"ToolUseID,omitempty"`
	ToolName   string          `json:"ToolName,omitempty"`
	InputDelta string          `json:"InputDelta,omitempty"`
	Input      string          `json:"Input,omitempty"`
	StopReason string          `json:"StopReason,omitempty"`
}

// ForwardLLMChunks turns a callback over decoded model chunks into a raw
// chunk callback: each raw chunk (an envelope, or a bare chunk) is decoded
// and handed on; one that does not decode ends the stream with an error.
func ForwardLLMChunks(onChunk func(LLMChunk) error) func([]byte) error {
	return func(raw []byte) error {
		if onChunk == nil {
			return nil
		}
		data := raw
		var env StreamChunk
		if err := json.Unmarshal(raw, &env); err == nil && len(env.Data) > 0 {
			data = env.Data
		}
		var c LLMChunk
		if err := json.Unmarshal(data, &c); err != nil {
			return fmt.Errorf("sdk: decode llm chunk: %w", err)
		}
		return onChunk(c)
	}
}

// LogLevel orders log lines by weight.
type LogLevel int

const (
	LogLevelDebug LogLevel = iota
	LogLevelInfo
	LogLevelWarn
	LogLevelError
)

func (l LogLevel) String() string {
	switch l {
	case LogLevelDebug:
		return "debug"
	case LogLevelInfo:
		return "info"
	case LogLevelWarn:
		return "warn"
	}
	return "error"
}

// logMu keeps lines whole when several goroutines log at once.
var logMu sync.Mutex

// Log sends one line to the host's log of the plug-in: as a log frame of
// the process transport (kept for its first frames when logged before it
// starts), else as a line on standard error.
func Log(level LogLevel, format string, args ...any) {
	line := fmt.Sprintf(format, args...)
	if recordLog(level, line) {
		return
	}
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(os.Stderr, "%s [%s] %s\n", time.Now().UTC().Format(time.RFC3339), level, line)
}

// eventSinks receive every event the plug-in publishes; sinkMu guards the
// list.
type eventSink func(id string, payload json.RawMessage)

var (
	sinkMu     sync.Mutex
	eventSinks []eventSink
)

// AddEventSink adds a receiver of the plug-in's own events (the transport
// to the host adds one, the page's event stream another).
func AddEventSink(sink func(id string, payload json.RawMessage)) {
	sinkMu.Lock()
	defer sinkMu.Unlock()
	eventSinks = append(eventSinks, sink)
}

// EmitEvent publishes one of the app's declared events with a payload
// encoded as JSON (nil gives null).
func EmitEvent(id string, payload any) error {
	raw, err := json.Marshal(payload)
	if err != nil {
		return fmt.Errorf("sdk: encode event %s: %w", id, err)
	}
	sinkMu.Lock()
	sinks := append([]eventSink(nil), eventSinks...)
	sinkMu.Unlock()
	for _, s := range sinks {
		s(id, raw)
	}
	return nil
}
