// The one source of qn_test_pch: the target exists only to compile the
// precompiled header that every test program reuses, and a library target
// needs at least one source of its own.
