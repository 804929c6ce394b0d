// libFuzzer entry: every input is a whole file.  Refusals and plans that
// keep the rules are fine; a violated rule aborts, as a crash would.
#include <stdio.h>
#include <stdlib.h>

#include "plan_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hoist_fuzz::FileReport report = hoist_fuzz::check_file({data, size});
  if (report.violations.empty()) return 0;
  for (const std::string& v : report.violations) fprintf(stderr, "load plan defect: %s\n", v.c_str());
  abort();
}
