package sdk

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"path/filepath"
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

// HTTPOptions configures the page's data path.
type HTTPOptions struct {
	// Addr is the listen address, "127.0.0.1:0" for a port of the
	// system's choosing.
	Addr string
	// SessionSecret is the app's instance secret (hexadecimal) the host
	// handed over at load; empty turns the request check off.
	SessionSecret string
	// StaticDir is the app's folder; its "web" folder is served. Empty:
	// "web" beside the working folder.
	StaticDir string
}

// ServeHTTP is ServeHTTPWith without a session check.
func ServeHTTP(addr string) (*HTTPServer, error) { return ServeHTTPWith(HTTPOptions{Addr: addr}) }

// ServeHTTPWith listens and serves, from one origin: "POST /invoke/{id}"
// for the registered callables, "GET /events" as server-sent events of the
// plug-in's own events, "/__sdk/file-drop/" for files dropped on the panel,
// and the files of the static folder for every other GET. With a session
// secret, every request but the index page must come through the host's
// proxy (its "X-Zarvo-Gateway-Token") or carry a valid "zarvo_session"
// cookie; others are answered 401.
func ServeHTTPWith(opt HTTPOptions) (*HTTPServer, error) {
	ln, err := net.Listen("tcp", opt.Addr)
	if err != nil {
		return nil, err
	}
	hub := &eventHub{subs: map[chan []byte]struct{}{}}
	AddEventSink(hub.publish)
	web := "web"
	if opt.StaticDir != "" {
		web = filepath.Join(opt.StaticDir, "web")
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/invoke/", serveInvoke)
	mux.HandleFunc("/events", hub.serve)
	mux.Handle(fileDropPrefix, newFileDrops())
	mux.Handle("/", http.FileServer(http.Dir(web)))
	s := &HTTPServer{ln: ln, srv: &http.Server{Handler: guard(opt.SessionSecret, mux)}, hub: hub}
	go func() { _ = s.srv.Serve(ln) }()
	return s, nil
}

// The subject of the token the host's proxy sends with every request.
const gatewayProxySubject = "gateway-proxy"

// sessionCookie names the cookie of a panel's view session.
const sessionCookie = "zarvo_session"

// signToken is subject + "." + hex(HMAC-SHA-256(secret bytes, subject)).
func signToken(secretHex, subject string) string {
	key, err := hex.DecodeString(secretHex)
	if err != nil {
		return ""
	}
	m := hmac.New(sha256.New, key)
	m.Write([]byte(subject))
	return subject + "." + hex.EncodeToString(m.Sum(nil))
}

// validToken tells whether token is subject "." signature under the secret
// (any subject when want is empty).
func validToken(secretHex, token, want string) bool {
	dot := strings.LastIndex(token, ".")
	if dot <= 0 {
		return false
	}
	subject := token[:dot]
	if want != "" && subject != want {
		return false
	}
	expected := signToken(secretHex, subject)
	return expected != "" && hmac.Equal([]byte(expected), []byte(token))
}

// guard refuses requests that neither come through the host's proxy nor
// carry a view-session cookie, once a secret is set. The index page stays
// open: it is what a panel loads first.
func guard(secret string, next http.Handler) http.Handler {
	if strings.TrimSpace(secret) == "" {
		return next
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path == "/" || r.URL.Path == "/index.html" ||
			validToken(secret, r.Header.Get("X-Zarvo-Gateway-Token"), gatewayProxySubject) {
			next.ServeHTTP(w, r)
			return
		}
		if c, err := r.Cookie(sessionCookie); err == nil && validToken(secret, c.Value, "") {
			next.ServeHTTP(w, r)
			return
		}
		http.Error(w, "unauthorized", http.StatusUnauthorized)
	})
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
