// The package source built over the small package in this folder, for the
// test that the embedding carries a file's bytes unchanged.
#include "pkg/mobileassets/package.cpp"
