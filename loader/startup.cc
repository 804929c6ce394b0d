// The start-up record at sp: argc, argv[argc], 0, envp..., 0, auxv pairs up
// to AT_NULL.  hoist drops its own argv[0] by moving every word from argv[1]
// through the AT_NULL entry one word down; the word after AT_NULL keeps its
// value.
#include "startup.h"

#include "address_space.h"
#include "elf.h"
#include "guard.h"
#include "help.h"
#include "image.h"
#include "interp_route.h"
#include "load_elf.h"
#include "records.h"
#include "runtime.h"
#include "stage.h"
#include "start_view.h"
#include "templates.h"

namespace hoist {
namespace {

// What hoist reads and writes in the auxiliary vector: the value words of
// its entries, null where there is none, and the page size itself (0: none).
struct AuxSlots {
  uint64_t* phdr;
  uint64_t* phnum;
  uint64_t* entry;
  uint64_t* base;
  uint64_t* execfn;
  uint64_t page_size;
};

// Index of the first zero word at or after i.
uint64_t skip_to_zero(const uint64_t* sp, uint64_t i) {
  while (sp[i] != 0) i += 1;
  return i;
}

void shift_down(uint64_t* sp, uint64_t last) {
  for (uint64_t i = 2; i <= last; ++i) sp[i - 1] = sp[i];
}

// Moves the auxiliary vector that starts at index i one word down, through
// its AT_NULL entry, and notes the slots where they now lie, in the same
// walk.  AT_PHDR, AT_PHNUM, AT_ENTRY and AT_PAGESZ are each the last one up
// to the entry that completes the four; AT_BASE is the first.
AuxSlots shift_aux_down(uint64_t* sp, uint64_t i) {
  AuxSlots s{nullptr, nullptr, nullptr, nullptr, nullptr, 0};
  for (;; i += 2) {
    const uint64_t type = sp[i];
    sp[i - 1] = type;
    sp[i] = sp[i + 1];
    uint64_t* const value = &sp[i];
    if (type == kAtNull) return s;
    if (type == kAtBase && s.base == nullptr) s.base = value;
    if (type == kAtExecfn && s.execfn == nullptr) s.execfn = value;
    if (s.phdr != nullptr && s.phnum != nullptr && s.entry != nullptr && s.page_size != 0) {
      continue;
    }
    switch (type) {
      case kAtPhdr: s.phdr = value; break;
      case kAtPhnum: s.phnum = value; break;
      case kAtPagesz: s.page_size = *value; break;
      case kAtEntry: s.entry = value; break;
      default: break;
    }
  }
}

// The top of the stack mapping: the kernel's exec copies the file name
// (AT_EXECFN) first, right below the mapping's last word, so the page where
// that string ends is the last one.  Without it, the page of sp.
uint64_t stack_top(const uint64_t* sp, const uint64_t* execfn, uint64_t page_size) {
  const uint64_t at = reinterpret_cast<uint64_t>(sp);
  if (execfn == nullptr || *execfn < at) return page_end(at + 1, page_size);
  const char* name = reinterpret_cast<const char*>(*execfn);
  uint64_t n = 0;
  while (name[n] != '\0') ++n;
  return page_end(*execfn + n + 1, page_size);
}

// The whole stack mapping made executable, as the kernel makes it for a
// program whose PT_GNU_STACK asks for that, the part that grows later
// included: PROT_GROWSDOWN carries the change down to the mapping's start,
// and the mapping keeps it as it grows.
void make_stack_executable(const char* program, const uint64_t* sp, const AuxSlots& aux) {
  const uint64_t bottom = page_start(reinterpret_cast<uint64_t>(sp), aux.page_size);
  const uint64_t top = stack_top(sp, aux.execfn, aux.page_size);
  if (my_mprotect(bottom, top - bottom, kProtRead | kProtWrite | kProtExec | kProtGrowsDown) < 0) {
    fail(program, {"Failed to make stack executable!  ", "errno", my_errno});
  }
}

// A top that the kernel mapped, but where it may start the stack so low
// that the stack cannot reach its default limit (an image linked for other
// kernels): one line now rather than a fault later, or an exec that fails
// in a share of starts.
void check_reserve_fits(uint64_t user_end, uint64_t page_size) {
  const uint64_t top = reserve_top();
  if (top != 0 && top > greatest_top(user_end, page_size)) {
    fail("startup", {"Reserve top leaves this kernel's stack too little room!"});
  }
}

}  // namespace
}  // namespace hoist

using namespace hoist;

namespace {

// The wrapper way, `hoist PROGRAM ARGS...`: the kernel started hoist itself.
// The record's own writes are all here: AT_PHDR, AT_PHNUM and AT_ENTRY
// describe PROGRAM, as the kernel would have set them had it started
// PROGRAM.  AT_BASE holds the interpreter's load address, as the kernel
// sets it when it enters one: a dynamic linker that finds 0 there takes
// itself for a command and reads PROGRAM's headers as its own.  AT_EXECFN
// is set last, with the kernel's records of the process (records.h).
// Set-id or with capabilities (AT_SECURE), hoist would hand its privilege
// to a program of the caller's choosing, so it starts none.
uint64_t start_named_program(uint64_t* sp, const StartView& view) {
  if (view.secure != 0) {
    fail("startup", {"Refusing to run set-id or with capabilities!  ", "AT_SECURE",
                     static_cast<int32_t>(view.secure)});
  }
  const int32_t argc = static_cast<int32_t>(sp[0]);
  answer_help_or_version(argc, reinterpret_cast<const char* const*>(sp + 1));
  // Checked before the walk, which counts argv by argc.
  if (argc < 2) fail("Usage", {"PROGRAM ARGS..."});
  const char* program = reinterpret_cast<const char*>(sp[2]);
  const uint64_t envp_end = skip_to_zero(sp, static_cast<uint64_t>(argc) + 2);

  const int32_t new_argc = argc - 1;
  sp[0] = static_cast<uint64_t>(new_argc);
  shift_down(sp, envp_end);
  const AuxSlots aux = shift_aux_down(sp, envp_end + 1);
  if (new_argc != 1) fill_template_arguments(reinterpret_cast<char**>(sp + 2), new_argc - 1);
  if (aux.phdr == nullptr || aux.phnum == nullptr || aux.entry == nullptr || aux.page_size == 0) {
    fail("startup", {"Failed to find AT_ENTRY, AT_PHDR, AT_PHNUM, or AT_PAGESZ!"});
  }
  stage_reached(kStageRecord);
  const uint64_t user_end = arch::user_space_end(reinterpret_cast<uint64_t>(sp));
  check_reserve_fits(user_end, aux.page_size);
  ReserveBottomPages(aux.page_size);
  stage_reached(kStageGuard);

  const LoadedElf loaded = load_elf_file(program, aux.page_size, user_end, true);
  *aux.phdr = loaded.phdr;
  *aux.phnum = loaded.phnum;
  *aux.entry = loaded.entry;
  if (loaded.exec_stack) make_stack_executable(program, sp, aux);
  stage_reached(kStageLoaded);
  if (loaded.interp == nullptr) return with_kernel_records(sp, loaded.extent, loaded.entry);
  const LoadedElf interp = load_elf_file(loaded.interp, aux.page_size, user_end, false);
  if (aux.base != nullptr) *aux.base = interp.bias;
  return with_kernel_records(sp, loaded.extent, interp.entry);
}

}  // namespace

// One image, two ways in: started by the kernel as itself, or as the
// interpreter of a program the kernel has mapped (interp_route.cc).
extern "C" uint64_t do_load(uint64_t* sp) {
  stage_reached(kStageEntry);
  const StartView view = view_start_record(sp);
  if (started_as_interpreter(view)) return start_as_interpreter(sp, view);
  return start_named_program(sp, view);
}
