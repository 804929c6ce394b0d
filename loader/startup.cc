// The start-up record at sp: argc, argv[argc], 0, envp..., 0, auxv pairs up
// to AT_NULL.  hoist drops its own argv[0] by moving every word from argv[1]
// through the AT_NULL entry one word down; the word after AT_NULL keeps its
// value.
#include "startup.h"

#include "guard.h"
#include "help.h"
#include "load_elf.h"
#include "runtime.h"
#include "stage.h"
#include "templates.h"

namespace {

constexpr uint64_t AT_NULL = 0;
constexpr uint64_t AT_PHDR = 3;
constexpr uint64_t AT_PHNUM = 5;
constexpr uint64_t AT_PAGESZ = 6;
constexpr uint64_t AT_BASE = 7;
constexpr uint64_t AT_ENTRY = 9;

struct AuxSlots {
  uint64_t* phdr;
  uint64_t* phnum;
  uint64_t* entry;
  uint64_t page_size;
};

// Index of the first zero word at or after i.
uint64_t skip_to_zero(const uint64_t* sp, uint64_t i) {
  while (sp[i] != 0) i += 1;
  return i;
}

// Index of the AT_NULL value word in the vector that starts at i.
uint64_t find_auxv_end(const uint64_t* sp, uint64_t i) {
  while (sp[i] != AT_NULL) i += 2;
  return i + 1;
}

void shift_down(uint64_t* sp, uint64_t last) {
  for (uint64_t i = 2; i <= last; ++i) sp[i - 1] = sp[i];
}

AuxSlots find_aux_slots(uint64_t* auxv) {
  AuxSlots s{nullptr, nullptr, nullptr, 0};
  for (uint64_t* e = auxv;; e += 2) {
    switch (e[0]) {
      case AT_NULL:
        fail("startup", "Failed to find AT_ENTRY, AT_PHDR, AT_PHNUM, or AT_PAGESZ!", nullptr, 0,
             nullptr, 0);
      case AT_PHDR: s.phdr = &e[1]; break;
      case AT_PHNUM: s.phnum = &e[1]; break;
      case AT_PAGESZ: s.page_size = e[1]; break;
      case AT_ENTRY: s.entry = &e[1]; break;
      default: break;
    }
    if (s.phdr != nullptr && s.phnum != nullptr && s.entry != nullptr && s.page_size != 0) {
      return s;
    }
  }
}

// The value word of the first entry of type in the vector at auxv, or
// null when there is none.
uint64_t* find_aux_value(uint64_t* auxv, uint64_t type) {
  for (uint64_t* e = auxv; e[0] != AT_NULL; e += 2) {
    if (e[0] == type) return &e[1];
  }
  return nullptr;
}

// Loads PROGRAM's interpreter and returns its entry.  AT_BASE then holds
// the interpreter's load address, as the kernel sets it when it enters one:
// a dynamic linker that finds 0 there takes itself for a command and reads
// PROGRAM's headers as its own.
uint64_t load_interpreter(const char* interp, uint64_t page_size, uint64_t* auxv) {
  uint64_t bias = 0;
  const uint64_t entry = load_elf_file(interp, page_size, nullptr, nullptr, nullptr, &bias);
  uint64_t* base = find_aux_value(auxv, AT_BASE);
  if (base != nullptr) *base = bias;
  return entry;
}

}  // namespace

extern "C" uint64_t do_load(uint64_t* sp) {
  stage_reached(kStageEntry);
  const int32_t argc = static_cast<int32_t>(sp[0]);
  answer_help_or_version(argc, reinterpret_cast<const char* const*>(sp + 1));
  // Checked before the walk, which counts argv by argc.
  if (argc < 2) fail("Usage", "PROGRAM ARGS...", nullptr, 0, nullptr, 0);
  const char* program = reinterpret_cast<const char*>(sp[2]);
  const uint64_t envp_end = skip_to_zero(sp, static_cast<uint64_t>(argc) + 2);
  const uint64_t auxv_end = find_auxv_end(sp, envp_end + 1);

  const int32_t new_argc = argc - 1;
  sp[0] = static_cast<uint64_t>(new_argc);
  shift_down(sp, auxv_end);
  if (new_argc != 1) fill_template_arguments(reinterpret_cast<char**>(sp + 2), new_argc - 1);

  const AuxSlots aux = find_aux_slots(sp + envp_end);
  stage_reached(kStageRecord);
  ReserveBottomPages(aux.page_size);
  stage_reached(kStageGuard);

  const char* interp = nullptr;
  uint64_t entry = load_elf_file(program, aux.page_size, aux.phdr, aux.phnum, &interp, nullptr);
  *aux.entry = entry;
  stage_reached(kStageLoaded);
  if (interp != nullptr) entry = load_interpreter(interp, aux.page_size, sp + envp_end);
  return entry;
}
