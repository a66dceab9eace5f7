//go:build cgo

// The plug-in side of an in-process plug-in: what the C export shim of a
// shared-library build forwards to. The host loads the library, gives it a
// callback into its host bridge, runs its load hook, and calls the framed
// invoke export, once more with a larger buffer when the first was too
// small; the reply computed for the first call is kept for that retry, so
// the callable runs once. Log lines wait in the early buffer until the
// host drains them after each invocation.
package sdk

/*
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t (*qn_host_invoke)(const char*, const char*, char*, int32_t);

static int32_t qn_call_host(uintptr_t fn, const char* call_id, const char* req, char* out, int32_t out_len) {
	return ((qn_host_invoke)fn)(call_id, req, out, out_len);
}
*/
import "C"

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"strings"
	"sync"
	"unsafe"

	"github.com/quillnest/quillnest-plugin-sdk/gen"
)

const (
	statusOK       = 0
	statusFailed   = 1
	statusTooSmall = 2
)

// libraryState holds the host's callback and the reply kept for a retry;
// libMu guards it.
var (
	libMu       sync.Mutex
	hostInvoke  uintptr
	keptRequest string
	keptFrame   []byte
)

func goBytes(p unsafe.Pointer, n uintptr) []byte {
	if p == nil || n == 0 {
		return nil
	}
	return C.GoBytes(p, C.int(n))
}

func goString(p unsafe.Pointer) string {
	if p == nil {
		return ""
	}
	return C.GoString((*C.char)(p))
}

// WriteManifest writes the registered plug-in's manifest as JSON; the
// length written, or -1 when the buffer is too small.
func WriteManifest(buf unsafe.Pointer, n int32) int32 {
	var m Manifest
	if p := Registered(); p != nil {
		m = p.Manifest
	}
	raw, _ := json.Marshal(m)
	if buf == nil || int(n) < len(raw) {
		return -1
	}
	copy(unsafe.Slice((*byte)(buf), int(n)), raw)
	return int32(len(raw))
}

// HandleOnLoad runs the plug-in's load hook.
func HandleOnLoad(id, config unsafe.Pointer) int32 {
	_ = goString(id)
	if raw := goString(config); strings.TrimSpace(raw) != "" {
		var cfg map[string]any
		if err := json.Unmarshal([]byte(raw), &cfg); err != nil {
			return statusFailed
		}
	}
	if err := Load(); err != nil {
		recordLog(LogLevel(3), "load: "+err.Error())
		return statusFailed
	}
	return statusOK
}

// HandleOnUnload runs the plug-in's unload hook.
func HandleOnUnload(id unsafe.Pointer) int32 {
	if err := Unload(); err != nil {
		return statusFailed
	}
	return statusOK
}

// HandleOnConfigChange accepts a new configuration; nothing reads it yet.
func HandleOnConfigChange(id, config unsafe.Pointer) int32 { return statusOK }

// HandleSetHostBridge keeps the host's callback for LibraryHost.
func HandleSetHostBridge(cb uintptr) int32 {
	libMu.Lock()
	defer libMu.Unlock()
	hostInvoke = cb
	return statusOK
}

// HandlePluginLog drains the waiting log lines as a JSON array; the length
// written, 0 when there is nothing (or no room for the first line).
func HandlePluginLog(buf unsafe.Pointer, n int32) int32 {
	earlyMu.Lock()
	defer earlyMu.Unlock()
	if len(early) == 0 || buf == nil {
		return 0
	}
	take := len(early)
	var raw []byte
	for ; take > 0; take-- {
		raw, _ = json.Marshal(early[:take])
		if len(raw) <= int(n) {
			break
		}
	}
	if take == 0 {
		return 0
	}
	copy(unsafe.Slice((*byte)(buf), int(n)), raw)
	early = append(early[:0], early[take:]...)
	return int32(len(raw))
}

// invokeFrame runs one framed envelope and returns the framed reply.
func invokeFrame(req []byte) []byte {
	frame := func(payload []byte) []byte {
		out := make([]byte, 4+len(payload))
		binary.BigEndian.PutUint32(out, uint32(len(payload)))
		copy(out[4:], payload)
		return out
	}
	if len(req) < 4 || int(binary.BigEndian.Uint32(req)) != len(req)-4 {
		return frame(errorReply(errors.New("sdk: bad invoke frame")))
	}
	var env gen.PluginAbiInvokeEnvelope
	if err := json.Unmarshal(req[4:], &env); err != nil {
		return frame(errorReply(fmt.Errorf("sdk: decode invoke envelope: %w", err)))
	}
	reply := func() (out []byte) {
		defer func() {
			if r := recover(); r != nil {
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
		resp, err := Invoke(env.Callable, payload, nil)
		if err != nil {
			return errorReply(err)
		}
		raw, err := json.Marshal(resp.Payload)
		if err != nil {
			return errorReply(fmt.Errorf("encode reply: %w", err))
		}
		return raw
	}()
	return frame(reply)
}

// HandleInvokeFramed serves the framed invoke export.
func HandleInvokeFramed(req unsafe.Pointer, reqLen uintptr, resp unsafe.Pointer, respCap uintptr, respLen unsafe.Pointer) int32 {
	in := goBytes(req, reqLen)
	var out []byte
	libMu.Lock()
	if keptFrame != nil && keptRequest == string(in) {
		out = keptFrame
	}
	keptFrame, keptRequest = nil, ""
	libMu.Unlock()
	if out == nil {
		out = invokeFrame(in)
	}
	lenOut := (*uintptr)(respLen)
	*lenOut = uintptr(len(out))
	if uintptr(len(out)) > respCap || resp == nil {
		libMu.Lock()
		keptRequest, keptFrame = string(in), out
		libMu.Unlock()
		return statusTooSmall
	}
	copy(unsafe.Slice((*byte)(resp), int(respCap)), out)
	return statusOK
}

// libraryHost calls the host through the callback it installed.
type libraryHost struct{}

// LibraryHost is the host interface of an in-process plug-in; streamed
// calls are served whole, as the final reply.
func LibraryHost() Host { return libraryHost{} }

func (libraryHost) Invoke(callID string, payload any) ([]byte, error) {
	libMu.Lock()
	fn := hostInvoke
	libMu.Unlock()
	if fn == 0 {
		return nil, errors.New("sdk: no host bridge installed")
	}
	raw, err := json.Marshal(payload)
	if err != nil {
		return nil, fmt.Errorf("sdk: encode %s request: %w", callID, err)
	}
	cid := C.CString(callID)
	creq := C.CString(string(raw))
	defer C.free(unsafe.Pointer(cid))
	defer C.free(unsafe.Pointer(creq))
	// A reply that does not fit is kept by the host for this retry.
	for size := 64 << 10; size <= 64<<20; size *= 4 {
		buf := C.malloc(C.size_t(size))
		n := C.qn_call_host(C.uintptr_t(fn), cid, creq, (*C.char)(buf), C.int32_t(size))
		if n >= 0 {
			out := C.GoBytes(buf, C.int(n))
			C.free(buf)
			return hostReply(out)
		}
		C.free(buf)
	}
	return nil, fmt.Errorf("sdk: %s reply too large", callID)
}

func (h libraryHost) InvokeStream(callID string, payload any, onChunk func([]byte) error) ([]byte, error) {
	return h.Invoke(callID, payload)
}

// hostReply turns the host-error envelope into an error.
func hostReply(raw []byte) ([]byte, error) {
	var probe map[string]json.RawMessage
	if json.Unmarshal(raw, &probe) == nil {
		if msg, ok := probe[hostErrorKey]; ok {
			var text string
			_ = json.Unmarshal(msg, &text)
			return nil, errors.New(text)
		}
	}
	return raw, nil
}
