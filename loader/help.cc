// The two operands hoist answers itself instead of starting them.  Only the
// sole operand counts, so a program really named --help is started as
// ./--help, and `hoist --help ARG` opens a file named --help.
#include "help.h"

#include "image.h"
#include "runtime.h"
#include "templates.h"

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
    HOIST_ARCH_NAME " ELF file with at most " HOIST_TEXT(HOIST_MAX_PHNUM) " program headers, in this process.\n"
    "Others start through the dynamic linker, scripts through their interpreter:\n"
    "  hoist " HOIST_ARCH_INTERP " PROGRAM ARGS...\n"
    "  hoist " HOIST_ARCH_INTERP " /bin/sh SCRIPT ARGS...\n"
    "Template arguments right after PROGRAM are filled in place:\n"
    "--r_debug=0xXXXXXXXXXXXXXXXX with _r_debug's address, and\n"
    "--reserved_at_zero=0xXXXXXXXXXXXXXXXX with the top of the reserve at zero.\n";
// An image that reserves a range says which, from its own RESERVE_TOP (the
// same objects make images with several tops).
constexpr char kReserveHead[] = "This image keeps [0, 0x";
constexpr char kReserveTail[] = ") reserved at address zero.\n";
constexpr char kHelpTail[] = "See hoist(1).\n";

// The version and what tells one build's image from another's: the table's
// capacity, and RESERVE_TOP, which the link sets (the same objects make
// images with several tops), so it is read from the image as the templates
// read it.
constexpr char kVersionHead[] =
    "hoist " HOIST_VERSION " max_phnum=" HOIST_TEXT(HOIST_MAX_PHNUM) " reserve_top=0x";
constexpr int32_t kTopDigits = 16;

[[noreturn]] void print_and_exit(const char* operand, const iovec* pieces, int count) {
  uint64_t length = 0;
  for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
  const int64_t written = my_writev(1, pieces, count);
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
  char digits[kTopDigits];
  fill_in_template_digits(digits, kTopDigits, reserve_top());
  if (same_string(argv[1], "--help")) {
    const uint64_t reserve = reserve_top() == 0 ? 0 : 1;
    const iovec help[] = {{kHelp, sizeof kHelp - 1},
                          {kReserveHead, reserve * (sizeof kReserveHead - 1)},
                          {digits, reserve * kTopDigits},
                          {kReserveTail, reserve * (sizeof kReserveTail - 1)},
                          {kHelpTail, sizeof kHelpTail - 1}};
    print_and_exit(argv[1], help, 5);
  }
  if (same_string(argv[1], "--version")) {
    const iovec version[] = {{kVersionHead, sizeof kVersionHead - 1}, {digits, kTopDigits}, {"\n", 1}};
    print_and_exit(argv[1], version, 3);
  }
}

}  // namespace hoist
