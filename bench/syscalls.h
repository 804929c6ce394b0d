// The system calls hoist makes from its own text to start a program, seen
// by strace and compared with what the program's mapping plan needs.
#pragma once

#include <string>

#include "run.h"

bool have_strace();

// Prints, for each program, hoist's calls and whether they are the plan's
// minimum; false when any differs or strace could not run it.
bool report_syscalls(const std::string& hoist, const NamedArgvs& programs);
