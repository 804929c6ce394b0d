// The kernel has done what it does for any program: mapped it where it
// always maps it, with its stack, brk, credentials, name and auxiliary
// vector; then it mapped hoist, at hoist's fixed addresses, as the
// program's interpreter, and entered hoist.  The record stays as the kernel
// made it but for AT_BASE, which names the interpreter the program then
// meets, and the templates.  Nothing here reads the environment, or any
// file but the real interpreter the program's own headers name, so a
// set-id program (AT_SECURE) runs as it would under its dynamic linker.
#include "interp_route.h"

#include "arch.h"
#include "guard.h"
#include "image.h"
#include "load_elf.h"
#include "mapped_program.h"
#include "runtime.h"
#include "templates.h"
#include "user_space.h"

namespace hoist {
namespace {

// The end of [0, image_end): the guard, hoist's image and the reserve, up to
// the page of _r_debug.
uint64_t image_end(uint64_t page_size) {
  return page_end(r_debug_address() + sizeof(RDebug), page_size);
}

// Checked before hoist maps or writes anything: where the kernel's mapping
// of hoist went over the program, the program is not there to run.
MappedProgram check_program(const char* program, const StartView& view, uint64_t end) {
  Refusal why;
  if (!check_table_place(view.phdr, view.phnum, end, &why)) fail(program, why);
  const Elf64_Phdr* table = reinterpret_cast<const Elf64_Phdr*>(view.phdr);
  const MappedProgram p{table, view.phnum, mapped_bias(table, view.phnum, view.phdr)};
  if (!check_segment_places(p, end, &why)) fail(program, why);
  return p;
}

}  // namespace

uint64_t start_as_interpreter(uint64_t* sp, const StartView& view) {
  const char* program = view.execfn != nullptr ? view.execfn : "interpreter";
  if (view.page_size == 0 || view.phdr == 0 || view.phnum == 0 || view.base == nullptr) {
    fail(program, {"Failed to find AT_PHDR, AT_PHNUM, AT_PAGESZ or AT_BASE!"});
  }
  const MappedProgram p = check_program(program, view, image_end(view.page_size));
  const char* interp;
  Refusal why;
  if (!find_real_interpreter(p, HOIST_ARCH_INTERP, &interp, &why)) fail(program, why);
  // A relative path is opened from the working directory, which the caller
  // of a set-id program chooses.
  if (view.secure != 0 && interp != nullptr && interp[0] != '/') {
    fail(program, {"Refusing a relative interpreter path under AT_SECURE!"});
  }
  ReserveBottomPages(view.page_size);
  const int32_t argc = static_cast<int32_t>(sp[0]);
  if (argc > 1) fill_template_arguments(reinterpret_cast<char**>(sp + 2), argc - 1);
  if (interp == nullptr) return view.entry;
  const uint64_t user_end = arch::user_space_end(reinterpret_cast<uint64_t>(sp));
  const LoadedElf loaded = load_elf_file(interp, view.page_size, user_end, false);
  *view.base = loaded.bias;
  return loaded.entry;
}

}  // namespace hoist
