//go:build !amd64

package plain

// blocks returns a count of bytes at the start of s that need no
// escaping, found a block at a time; Run goes on from there. Here the
// blocks are four words (wordBlocks).
func blocks(s string) int { return wordBlocks(s) }
