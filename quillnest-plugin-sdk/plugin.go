// Package sdk is the plug-in side of a native app: the registration that
// the generated main.gen.go makes, the handlers' request and response
// values, the page's HTTP data path and the typed host interface that the
// generated callers use.
//
// A plug-in registers exactly one Plugin from an init function; the process
// entry (main_run.gen.go) then serves the page's data path and the host's
// frames.
package sdk

import (
	"encoding/json"
	"errors"
	"sync"
)

// ErrNotImplemented is what a handler returns before it is written.
var ErrNotImplemented = errors.New("sdk: not implemented")

// Manifest is what the plug-in reports about itself.
type Manifest struct {
	ID          string
	Name        string
	Version     string
	Permissions []string
	Callables   []Callable
	Entrypoints []Entrypoint
}

// Callable describes one callable the plug-in serves.
type Callable struct {
	ID             string
	Description    string
	RequestSchema  string
	ResponseSchema string
	Effect         string
	ToolName       string
	Service        string
	Streaming      bool
	TimeoutMs      int64
	Expose         string
	Watch          []string
}

// Entrypoint is one way into the app's page or commands.
type Entrypoint struct {
	Kind  string
	ID    string
	Title string
	Route string
}

// Request is one invocation's input: the callable's JSON payload.
type Request struct {
	Payload json.RawMessage
}

// Response is one invocation's output; Payload is encoded as JSON.
type Response struct {
	Payload any
}

// Handler serves a unary callable.
type Handler func(req Request) (Response, error)

// StreamHandler serves a streaming callable: emit sends each intermediate
// chunk, the returned response is the terminal one.
type StreamHandler func(req Request, emit func(Response) error) (Response, error)

// EventListener receives one host event's JSON payload.
type EventListener func(payload json.RawMessage) error

// Context is what OnLoad and OnUnload get to wire the plug-in up.
type Context interface {
	RegisterCallable(id string, h Handler)
	RegisterCallableStream(id string, h StreamHandler)
	RegisterEventListener(kind string, l EventListener)
	UnregisterCallable(id string)
}

// Plugin is the whole plug-in as main.gen.go declares it.
type Plugin struct {
	Manifest Manifest
	OnLoad   func(ctx Context) error
	OnUnload func(ctx Context) error
}

// registry holds the registered plug-in and what its OnLoad wired; mu
// guards every field.
type registry struct {
	mu        sync.Mutex
	plugin    *Plugin
	unary     map[string]Handler
	streams   map[string]StreamHandler
	listeners map[string][]EventListener
}

var current = &registry{
	unary:     map[string]Handler{},
	streams:   map[string]StreamHandler{},
	listeners: map[string][]EventListener{},
}

// Register records the plug-in; a second call replaces the first.
func Register(p *Plugin) {
	current.mu.Lock()
	defer current.mu.Unlock()
	current.plugin = p
}

// Registered returns the registered plug-in, or nil.
func Registered() *Plugin {
	current.mu.Lock()
	defer current.mu.Unlock()
	return current.plugin
}

func (r *registry) RegisterCallable(id string, h Handler) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.unary[id] = h
}

func (r *registry) RegisterCallableStream(id string, h StreamHandler) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.streams[id] = h
}

func (r *registry) RegisterEventListener(kind string, l EventListener) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.listeners[kind] = append(r.listeners[kind], l)
}

func (r *registry) UnregisterCallable(id string) {
	r.mu.Lock()
	defer r.mu.Unlock()
	delete(r.unary, id)
	delete(r.streams, id)
}

// Load runs the registered plug-in's OnLoad against the process's
// registry.
func Load() error {
	p := Registered()
	if p == nil || p.OnLoad == nil {
		return nil
	}
	return p.OnLoad(current)
}

// Unload runs the registered plug-in's OnUnload.
func Unload() error {
	p := Registered()
	if p == nil || p.OnUnload == nil {
		return nil
	}
	return p.OnUnload(current)
}

// Invoke runs a registered callable with a JSON payload; a streaming one
// has its intermediate chunks passed to emit (which may be nil).
func Invoke(id string, payload json.RawMessage, emit func(Response) error) (Response, error) {
	current.mu.Lock()
	h, unary := current.unary[id]
	s, streaming := current.streams[id]
	current.mu.Unlock()
	switch {
	case unary:
		return h(Request{Payload: payload})
	case streaming:
		if emit == nil {
			emit = func(Response) error { return nil }
		}
		return s(Request{Payload: payload}, emit)
	}
	return Response{}, errors.New("sdk: unknown callable " + id)
}

// DispatchEvent hands one host event to the listeners of its kind, in
// registration order; the first error ends it.
func DispatchEvent(kind string, payload json.RawMessage) error {
	current.mu.Lock()
	ls := append([]EventListener(nil), current.listeners[kind]...)
	current.mu.Unlock()
	for _, l := range ls {
		if err := l(payload); err != nil {
			return err
		}
	}
	return nil
}
