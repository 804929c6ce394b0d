#pragma once

#include <stdint.h>

namespace hoist {

constexpr char kRDebugTemplate[] = "--r_debug=0xXXXXXXXXXXXXXXXX";
constexpr char kReservedAtZeroTemplate[] = "--reserved_at_zero=0xXXXXXXXXXXXXXXXX";

// Fills the unbroken run of template arguments at the front of args.
void fill_template_arguments(char** args, int32_t count);

// Writes value as num_digits lowercase hex digits at digits; ends the process
// when it does not fit.
void fill_in_template_digits(char* digits, int32_t num_digits, uint64_t value);

}  // namespace hoist
