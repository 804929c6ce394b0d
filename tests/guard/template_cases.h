// The argument lists that exercise the template scan, shared by the hosted
// test of fill_template_arguments and the runs of hoist that show what the
// loaded program receives.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace guard_test {

inline const std::string kRDebugArg = "--r_debug=0xXXXXXXXXXXXXXXXX";
inline const std::string kReservedArg = "--reserved_at_zero=0xXXXXXXXXXXXXXXXX";

// In expected lists "{R}" and "{Z}" stand for the two templates filled.
inline const std::string kFilledR = "{R}";
inline const std::string kFilledZ = "{Z}";

struct TemplateCase {
  const char* name;
  std::vector<std::string> args;      // after PROGRAM
  std::vector<std::string> expected;  // what PROGRAM receives after its name
};

inline void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<TemplateCase> template_cases() {
  const std::string& R = kRDebugArg;
  const std::string& Z = kReservedArg;
  return {
      {"NoArguments", {}, {}},
      {"RDebugAlone", {R}, {kFilledR}},
      {"ReservedAlone", {Z}, {kFilledZ}},
      {"RDebugThenReservedThenOthers", {R, Z, "prog.cfg", "-v", R}, {kFilledR, kFilledZ, "prog.cfg", "-v", R}},
      {"ReservedThenRDebugThenOthers", {Z, R, "--", Z}, {kFilledZ, kFilledR, "--", Z}},
      {"SameTemplateTwice", {R, R}, {kFilledR, kFilledR}},
      {"ReservedTwiceAroundRDebug", {Z, R, Z}, {kFilledZ, kFilledR, kFilledZ}},
      {"AfterOption", {"-v", R, Z}, {"-v", R, Z}},
      {"AfterFileName", {"input", Z, R}, {"input", Z, R}},
      {"LowercaseX", {"--r_debug=0xxxxxxxxxxxxxxxxx", R}, {"--r_debug=0xxxxxxxxxxxxxxxxx", R}},
      {"CapitalPrefixX", {"--r_debug=0XXXXXXXXXXXXXXXXX", R}, {"--r_debug=0XXXXXXXXXXXXXXXXX", R}},
      {"FifteenDigits", {"--r_debug=0xXXXXXXXXXXXXXXX", R}, {"--r_debug=0xXXXXXXXXXXXXXXX", R}},
      {"SeventeenDigits", {"--r_debug=0xXXXXXXXXXXXXXXXXX", R}, {"--r_debug=0xXXXXXXXXXXXXXXXXX", R}},
      {"ReservedFifteenDigits",
       {"--reserved_at_zero=0xXXXXXXXXXXXXXXX", Z},
       {"--reserved_at_zero=0xXXXXXXXXXXXXXXX", Z}},
      {"ReservedSeventeenDigits",
       {"--reserved_at_zero=0xXXXXXXXXXXXXXXXXX", Z},
       {"--reserved_at_zero=0xXXXXXXXXXXXXXXXXX", Z}},
      {"TrailingText", {R + "=", Z}, {R + "=", Z}},
      {"PrefixOnly", {"--r_debug=0x", R}, {"--r_debug=0x", R}},
      {"OneHyphen", {"-r_debug=0xXXXXXXXXXXXXXXXX", R}, {"-r_debug=0xXXXXXXXXXXXXXXXX", R}},
      {"AlreadyFilled", {"--r_debug=0x0000000000213000", R}, {"--r_debug=0x0000000000213000", R}},
      {"NearMissAfterTemplate", {R, "--reserved_at_zero=0x0000000000000000", Z},
       {kFilledR, "--reserved_at_zero=0x0000000000000000", Z}},
      {"EmptyArgument", {"", R}, {"", R}},
      {"LoneHyphen", {"-", Z}, {"-", Z}},
      {"DoubleHyphen", {"--", R}, {"--", R}},
      {"TemplateThenDoubleHyphen", {R, "--", R}, {kFilledR, "--", R}},
  };
}

// expected with "{R}" and "{Z}" replaced by the templates filled with the
// given 16 digits each.
inline std::vector<std::string> filled(const std::vector<std::string>& expected,
                                       const std::string& r_debug_digits,
                                       const std::string& reserve_top_digits) {
  std::vector<std::string> out;
  for (const std::string& e : expected) {
    if (e == kFilledR) {
      out.push_back("--r_debug=0x" + r_debug_digits);
    } else if (e == kFilledZ) {
      out.push_back("--reserved_at_zero=0x" + reserve_top_digits);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace guard_test
