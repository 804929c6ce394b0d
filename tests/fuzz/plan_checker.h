// The safety rules of a load plan, checked against the file it was made
// for.  The executor in load_elf.cc carries a plan out without further
// checks, so any plan that breaks these rules is a loader defect: a fixed
// mapping outside the reservation, a byte hoist touches that is not mapped
// or lies past the end of the file, or an interpreter path in place that is
// not a string in mapped memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "loader/load_plan.h"

namespace hoist_fuzz {

using hoist::Elf64_Ehdr;
using hoist::Elf64_Phdr;
using hoist::LoadPlan;
using hoist::LoadStep;

// The file as hoist sees it: its bytes, whose count is the file's size.
struct FileBytes {
  const uint8_t* data;
  size_t size;
};

// Every load segment's steps of plan, in the order the executor runs them.
std::vector<LoadStep> plan_steps(const LoadPlan& plan, const Elf64_Phdr* table, uint64_t page_size);

// Breaches of the rules by plan and its steps, which plan_load and
// plan_segment made for file with the header eh and the table read from it;
// empty when the plan is safe.  user_end is where the user space ends, as
// plan_load was told.
std::vector<std::string> plan_violations(FileBytes file, const Elf64_Ehdr& eh,
                                         const Elf64_Phdr* table, uint64_t page_size,
                                         uint64_t user_end, bool want_interp, const LoadPlan& plan,
                                         const std::vector<LoadStep>& steps);

// The second page size a file is planned with, taken from e_ident[9] (a
// padding byte hoist never looks at): 4096, 16384 or 65536.
uint64_t chosen_page_size(FileBytes file);

struct FileReport {
  int plans_made = 0;     // plans that plan_load produced
  int plans_refused = 0;  // files refused before or by plan_load
  std::vector<std::string> violations;
};

// Reads the header and table as load_elf_file does, then runs
// check_elf_header and plan_load with page size 4096 and the chosen one,
// each without and with the interpreter, and checks every plan made.
FileReport check_file(FileBytes file);

}  // namespace hoist_fuzz
