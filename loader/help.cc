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

namespace hoist {
namespace {

// Short: hoist(1) has the rest, and every byte here is in hoist's image:
// text and rodata that grow past a page boundary grow the file by a page
// and move _r_debug one page up, and the documents show its address.
constexpr char kHelp[] =
    "Usage: hoist PROGRAM ARGS...\n"
    "Starts PROGRAM, the path (not looked up in PATH) of a position-independent\n"
    "x86-64 ELF file with at most " HOIST_TEXT(HOIST_MAX_PHNUM) " program headers, in this process.\n"
    "Others, and scripts, start as: hoist /lib64/ld-linux-x86-64.so.2 PROGRAM\n"
    "See hoist(1).\n";

constexpr char kVersion[] = "hoist " HOIST_VERSION "\n";

[[noreturn]] void print_and_exit(const char* operand, const char* text, uint64_t length) {
  const iovec piece{text, length};
  const int64_t written = my_writev(1, &piece, 1);
  // A full disk is a failure like any other: the caller must not take a
  // truncated text for the answer.  Nothing has failed before, so a write
  // that stopped short reports errno=0.
  if (written != static_cast<int64_t>(length)) {
    fail(operand, {"Failed to write to standard output!  ", "errno", my_errno});
  }
  my_exit(0);
}

}  // namespace

void answer_help_or_version(int32_t argc, const char* const* argv) {
  if (argc != 2) return;
  if (same_string(argv[1], "--help")) print_and_exit(argv[1], kHelp, sizeof kHelp - 1);
  if (same_string(argv[1], "--version")) print_and_exit(argv[1], kVersion, sizeof kVersion - 1);
}

}  // namespace hoist
