// The one source of qn_lib_pch and qn_test_pch: those targets exist only to
// compile the precompiled headers that the libraries and the test programs
// reuse, and a library target needs at least one source of its own.
