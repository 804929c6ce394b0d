// The two operands hoist answers itself instead of starting them.  Only the
// sole operand counts, so a program really named --help is started as
// ./--help, and `hoist --help ARG` opens a file named --help.
#include "help.h"

#include "runtime.h"

#ifndef HOIST_VERSION
#error "the build defines HOIST_VERSION (the project's version)"
#endif

#define HOIST_STRINGIFY(x) #x
#define HOIST_TEXT(x) HOIST_STRINGIFY(x)

namespace {

// Short: hoist(1) has the rest, and every byte here is in hoist's image.
constexpr char kHelp[] =
    "Usage: hoist PROGRAM ARGS...\n"
    "Starts PROGRAM, a position-independent x86-64 ELF file with at most "
    HOIST_TEXT(HOIST_MAX_PHNUM) "\n"
    "program headers, in this process.  PROGRAM is a path, not looked up in PATH.\n"
    "Other programs, and scripts with their interpreter, start as\n"
    "  hoist /lib64/ld-linux-x86-64.so.2 PROGRAM ARGS...\n"
    "Failures print one line beginning \"hoist: \" and exit with status 2.\n"
    "See hoist(1).\n";

constexpr char kVersion[] = "hoist " HOIST_VERSION "\n";

[[noreturn]] void print_and_exit(const char* operand, const char* text, uint64_t length) {
  const iovec piece{text, length};
  const int64_t written =
      sys_result(sys::call3(sys::kWritev, 1, reinterpret_cast<uint64_t>(&piece), 1));
  // A full disk is a failure like any other: the caller must not take a
  // truncated text for the answer.
  if (written < 0) {
    fail(operand, "Failed to write to standard output!  ", "errno", my_errno, nullptr, 0);
  }
  if (static_cast<uint64_t>(written) != length) {
    fail(operand, "Failed to write to standard output!  ", "write count",
         static_cast<int32_t>(written), nullptr, 0);
  }
  my_exit(0);
}

}  // namespace

void answer_help_or_version(int32_t argc, const char* const* argv) {
  if (argc != 2) return;
  if (same_string(argv[1], "--help")) print_and_exit(argv[1], kHelp, sizeof kHelp - 1);
  if (same_string(argv[1], "--version")) print_and_exit(argv[1], kVersion, sizeof kVersion - 1);
}
