/*
 * Writes run-time addresses as hex digits over the placeholder digits of template arguments, in
 * place, so each string keeps its length. The walk stops at the first argument that is not exactly
 * a template, so a template behind any other argument stays as it was.
 */
#include "templates.h"

#include "image.h"
#include "runtime.h"

namespace hoist {
namespace {

constexpr int32_t kDigits = 16;

// The length of each template's "--NAME=0x", where its digits begin.
constexpr int32_t kRDebugPrefixLength = sizeof kRDebugTemplate - 1 - kDigits;
constexpr int32_t kReservedPrefixLength = sizeof kReservedAtZeroTemplate - 1 - kDigits;
static_assert(kRDebugTemplate[kRDebugPrefixLength - 1] == 'x');
static_assert(kReservedAtZeroTemplate[kReservedPrefixLength - 1] == 'x');

}  // namespace

void fill_in_template_digits(char* digits, int32_t num_digits, uint64_t value) {
  for (int32_t i = num_digits - 1; i >= 0; --i) {
    digits[i] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  }
  // What is left did not fit: 0x12345 in four digits writes 2345 and leaves 1. Sixteen digits hold
  // any 64-bit value.
  if (value != 0) {
    fail("fill_in_template_digits", {"fill has significant digits beyond num_digits"});
  }
}

void fill_template_arguments(char** args, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    char* arg = args[i];
    if (arg[0] != '-') return;
    if (same_string(arg, kRDebugTemplate)) {
      fill_in_template_digits(arg + kRDebugPrefixLength, kDigits, r_debug_address());
    } else if (same_string(arg, kReservedAtZeroTemplate)) {
      fill_in_template_digits(arg + kReservedPrefixLength, kDigits, reserve_top());
    } else {
      return;
    }
  }
}

}  // namespace hoist
