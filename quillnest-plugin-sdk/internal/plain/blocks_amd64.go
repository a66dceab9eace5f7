package plain

// blocks returns a count of bytes at the start of s that need no
// escaping, found a block at a time; Run goes on from there. Here the
// blocks are sixteen bytes: the count is the offset of the first byte that
// needs escaping, or the end of the last whole block when none does.
//
//go:noescape
func blocks(s string) int
