package sdk

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"io"
	"net/http"
	"strconv"
	"strings"
	"sync"
)

// fileDropPrefix is where the panel's bootstrap sends dropped files.
const fileDropPrefix = "/__sdk/file-drop/"

// Bounds of the drops in progress: a panel cannot make the plug-in hold
// more than this in memory.
const (
	maxDropsInFlight = 8
	maxDropBytes     = 64 << 20
	maxDropEntries   = 10000
)

// DroppedEntry is one dropped file or folder. Data holds a file's bytes
// (a drop from the user's desktop); Path names a file the host already has
// (a drop from the host's own views).
type DroppedEntry struct {
	Name      string `json:"name"`
	RelPath   string `json:"relPath,omitempty"`
	IsDir     bool   `json:"isDir"`
	Size      int64  `json:"size,omitempty"`
	Path      string `json:"path,omitempty"`
	ProjectID string `json:"projectId,omitempty"`
	SessionID string `json:"sessionId,omitempty"`
	Origin    string `json:"origin,omitempty"`
	Data      []byte `json:"-"`
}

// FileDropHandler receives one finished drop.
type FileDropHandler func(entries []DroppedEntry) error

// dropMu guards dropHandler.
var (
	dropMu      sync.Mutex
	dropHandler FileDropHandler
)

// OnFileDrop sets the receiver of the panel's file drops; without one,
// drops are refused.
func OnFileDrop(h FileDropHandler) {
	dropMu.Lock()
	defer dropMu.Unlock()
	dropHandler = h
}

func currentDropHandler() FileDropHandler {
	dropMu.Lock()
	defer dropMu.Unlock()
	return dropHandler
}

// fileDrops holds the drops in progress by id; mu guards them.
type fileDrops struct {
	mu      sync.Mutex
	pending map[string]*pendingDrop
}

type pendingDrop struct {
	entries []DroppedEntry
	bytes   int64
}

func newFileDrops() *fileDrops { return &fileDrops{pending: map[string]*pendingDrop{}} }

func writeJSON(w http.ResponseWriter, v any) {
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(v)
}

func (d *fileDrops) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	rest := strings.TrimPrefix(r.URL.Path, fileDropPrefix)
	h := currentDropHandler()
	if rest == "host" {
		var body struct {
			Entries []DroppedEntry `json:"entries"`
		}
		if err := json.NewDecoder(io.LimitReader(r.Body, 8<<20)).Decode(&body); err != nil || h == nil {
			http.Error(w, "drop refused", http.StatusBadRequest)
			return
		}
		if err := h(body.Entries); err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		writeJSON(w, map[string]bool{"accepted": true})
		return
	}
	parts := strings.Split(rest, "/")
	if len(parts) != 2 || parts[0] == "" {
		http.NotFound(w, r)
		return
	}
	id, step := parts[0], parts[1]
	switch step {
	case "begin":
		var body struct {
			Entries []DroppedEntry `json:"entries"`
		}
		if err := json.NewDecoder(io.LimitReader(r.Body, 8<<20)).Decode(&body); err != nil || len(body.Entries) > maxDropEntries {
			http.Error(w, "bad drop", http.StatusBadRequest)
			return
		}
		d.mu.Lock()
		ok := h != nil && len(d.pending) < maxDropsInFlight && d.pending[id] == nil
		if ok {
			d.pending[id] = &pendingDrop{entries: body.Entries}
		}
		d.mu.Unlock()
		writeJSON(w, map[string]bool{"accepted": ok})
	case "end":
		d.mu.Lock()
		p := d.pending[id]
		delete(d.pending, id)
		d.mu.Unlock()
		if p == nil || h == nil {
			http.NotFound(w, r)
			return
		}
		if err := h(p.entries); err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		writeJSON(w, map[string]bool{"accepted": true})
	default:
		index, err := strconv.Atoi(step)
		d.mu.Lock()
		p := d.pending[id]
		d.mu.Unlock()
		if err != nil || p == nil || index < 0 || index >= len(p.entries) {
			http.NotFound(w, r)
			return
		}
		data, err := io.ReadAll(io.LimitReader(r.Body, maxDropBytes+1))
		d.mu.Lock()
		defer d.mu.Unlock()
		if err != nil || p.bytes+int64(len(data)) > maxDropBytes {
			delete(d.pending, id)
			http.Error(w, "drop too large", http.StatusRequestEntityTooLarge)
			return
		}
		p.bytes += int64(len(data))
		p.entries[index].Data = data
		writeJSON(w, map[string]bool{"accepted": true})
	}
}

// newDropID is a random id of 16 hexadecimal digits, as the panel makes.
func newDropID() string {
	var b [8]byte
	_, _ = rand.Read(b[:])
	return hex.EncodeToString(b[:])
}
