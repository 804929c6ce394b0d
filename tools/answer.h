// --help and --version for the build tools: each answered only as the only
// operand, on standard output, as hoist answers them; a text that cannot be
// written whole is a failure with status 2.
#pragma once

#include <errno.h>
#include <error.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

inline void answer_help_or_version(int argc, char** argv, const char* help, const char* version) {
  if (argc != 2) return;
  const char* text = strcmp(argv[1], "--help") == 0      ? help
                     : strcmp(argv[1], "--version") == 0 ? version
                                                         : nullptr;
  if (text == nullptr) return;
  if (fputs(text, stdout) == EOF || fflush(stdout) != 0) {
    error(2, errno, "Cannot write to standard output");
  }
  exit(0);
}
