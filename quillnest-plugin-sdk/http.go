package sdk

import (
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
)

// HTTPHandler serves one callable for the page: the JSON request body in,
// a value encoded as the JSON reply out.
type HTTPHandler func(payload json.RawMessage) (any, error)

// maxInvokeBody bounds a page request's body.
const maxInvokeBody = 8 << 20

// httpMu guards httpHandlers.
var (
	httpMu       sync.Mutex
	httpHandlers = map[string]HTTPHandler{}
)

// RegisterHTTPHandler puts one callable in the page's dispatch table
// (server.gen.go calls it from init).
func RegisterHTTPHandler(id string, h HTTPHandler) {
	httpMu.Lock()
	defer httpMu.Unlock()
	httpHandlers[id] = h
}

// HTTPServer is the running listener of the page's data path.
type HTTPServer struct {
	ln  net.Listener
	srv *http.Server
	hub *eventHub
}

// Addr is the bound address, host and port.
func (s *HTTPServer) Addr() string { return s.ln.Addr().String() }

// Close stops the listener and ends every event stream.
func (s *HTTPServer) Close() error {
	s.hub.closeAll()
	return s.srv.Close()
}

// ServeHTTP listens on addr and serves, from one origin: "POST
// /invoke/{id}" for the registered callables, "GET /events" as
// server-sent events of the plug-in's own events, and the files of the
// folder "web" beside the working folder for every other GET.
func ServeHTTP(addr string) (*HTTPServer, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	hub := &eventHub{subs: map[chan []byte]struct{}{}}
	AddEventSink(hub.publish)
	mux := http.NewServeMux()
	mux.HandleFunc("/invoke/", serveInvoke)
	mux.HandleFunc("/events", hub.serve)
	mux.Handle("/", http.FileServer(http.Dir("web")))
	s := &HTTPServer{ln: ln, srv: &http.Server{Handler: mux}, hub: hub}
	go func() { _ = s.srv.Serve(ln) }()
	return s, nil
}

func serveInvoke(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	id := strings.TrimPrefix(r.URL.Path, "/invoke/")
	httpMu.Lock()
	h, ok := httpHandlers[id]
	httpMu.Unlock()
	if !ok {
		http.Error(w, "unknown callable "+id, http.StatusNotFound)
		return
	}
	body, err := io.ReadAll(io.LimitReader(r.Body, maxInvokeBody+1))
	if err != nil || len(body) > maxInvokeBody {
		http.Error(w, "request body too large or unreadable", http.StatusRequestEntityTooLarge)
		return
	}
	if len(body) == 0 {
		body = []byte("null")
	}
	out, err := h(json.RawMessage(body))
	if err != nil {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusInternalServerError)
		_ = json.NewEncoder(w).Encode(map[string]string{"error": err.Error()})
		return
	}
	raw, err := json.Marshal(out)
	if err != nil {
		http.Error(w, fmt.Sprintf("encode reply: %v", err), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	_, _ = w.Write(raw)
}

// eventHub fans the plug-in's events out to the page's streams; mu guards
// subs. A slow stream loses events rather than stalling the publisher.
type eventHub struct {
	mu   sync.Mutex
	subs map[chan []byte]struct{}
}

func (h *eventHub) publish(id string, payload json.RawMessage) {
	line, err := json.Marshal(map[string]json.RawMessage{"id": json.RawMessage(fmt.Sprintf("%q", id)), "payload": payload})
	if err != nil {
		return
	}
	h.mu.Lock()
	defer h.mu.Unlock()
	for ch := range h.subs {
		select {
		case ch <- line:
		default:
		}
	}
}

func (h *eventHub) closeAll() {
	h.mu.Lock()
	defer h.mu.Unlock()
	for ch := range h.subs {
		close(ch)
		delete(h.subs, ch)
	}
}

func (h *eventHub) serve(w http.ResponseWriter, r *http.Request) {
	flusher, ok := w.(http.Flusher)
	if !ok || r.Method != http.MethodGet {
		http.Error(w, "event stream unavailable", http.StatusBadRequest)
		return
	}
	ch := make(chan []byte, 64)
	h.mu.Lock()
	h.subs[ch] = struct{}{}
	h.mu.Unlock()
	defer func() {
		h.mu.Lock()
		if _, ok := h.subs[ch]; ok {
			delete(h.subs, ch)
			close(ch)
		}
		h.mu.Unlock()
	}()
	w.Header().Set("Content-Type", "text/event-stream")
	w.Header().Set("Cache-Control", "no-cache")
	flusher.Flush()
	for {
		select {
		case <-r.Context().Done():
			return
		case line, open := <-ch:
			if !open {
				return
			}
			if _, err := fmt.Fprintf(w, "data: %s\n\n", line); err != nil {
				return
			}
			flusher.Flush()
		}
	}
}
