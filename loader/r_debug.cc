#include "image.h"

// Its own section, so the link can give it a page of its own; stored in the
// file rather than zero-filled.
__attribute__((section(".r_debug"), used, aligned(32))) hoist::RDebug _r_debug;
