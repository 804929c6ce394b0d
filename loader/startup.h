#pragma once

#include <stdint.h>

// Rewrites the start-up record at sp for PROGRAM, loads it and returns the
// address to jump to.  Does not return on failure.
extern "C" uint64_t do_load(uint64_t* sp) __attribute__((visibility("hidden")));
