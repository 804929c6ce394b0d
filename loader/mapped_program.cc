// Headers are read where the kernel mapped them; a header that points at
// bytes is followed only when those bytes lie in a readable load segment,
// so that a file the kernel ran but no linker made ends with a line rather
// than a fault in hoist.
#include "mapped_program.h"

namespace hoist {
namespace {

bool refuse(Refusal* why, const Refusal& reason) {
  *why = reason;
  return false;
}

// Whether [vaddr, vaddr + size) lies in a readable load segment's memory.
bool readable(const MappedProgram& p, uint64_t vaddr, uint64_t size) {
  uint64_t end;
  if (__builtin_add_overflow(vaddr, size, &end)) return false;
  for (uint64_t i = 0; i < p.phnum; ++i) {
    const Elf64_Phdr& ph = p.table[i];
    if (ph.p_type != kPtLoad || (ph.p_flags & kPfR) == 0) continue;
    uint64_t seg_end;
    if (__builtin_add_overflow(ph.p_vaddr, ph.p_memsz, &seg_end)) continue;
    if (ph.p_vaddr <= vaddr && end <= seg_end) return true;
  }
  return false;
}

constexpr uint64_t align_up(uint64_t value, uint64_t align) {
  return (value + align - 1) & ~(align - 1);
}

bool is_interp_note(const Elf64_Nhdr& n, const char* name) {
  if (n.n_type != kInterpNoteType || n.n_namesz != sizeof kInterpNoteOwner) return false;
  for (uint64_t i = 0; i < sizeof kInterpNoteOwner; ++i) {
    if (name[i] != kInterpNoteOwner[i]) return false;
  }
  return true;
}

// The first interpreter note in the PT_NOTE header at index, if any: found
// is set and path points at its description.  A note that runs past its
// header ends the walk, as in any reader of notes.
bool read_notes(const MappedProgram& p, uint64_t index, bool* found, const char** path,
                Refusal* why) {
  const Elf64_Phdr& ph = p.table[index];
  const int32_t segment = static_cast<int32_t>(index);
  const uint64_t align = ph.p_align == 8 ? 8 : 4;
  const char* base = reinterpret_cast<const char*>(p.bias + ph.p_vaddr);
  uint64_t at = 0;
  while (ph.p_filesz - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr n;
    __builtin_memcpy(&n, base + at, sizeof n);
    const uint64_t name_at = at + sizeof n;
    const uint64_t desc_at = name_at + align_up(n.n_namesz, align);
    const uint64_t next = desc_at + align_up(n.n_descsz, align);
    if (desc_at + n.n_descsz > ph.p_filesz) return true;
    if (is_interp_note(n, base + name_at)) {
      const char* desc = base + desc_at;
      if (n.n_descsz < 1 || n.n_descsz > kMaxInterpSize || desc[n.n_descsz - 1] != '\0') {
        return refuse(why, {"ELF file has unreasonable interpreter note!  ", "segment", segment});
      }
      *found = true;
      *path = desc;
      return true;
    }
    at = next;
    if (at > ph.p_filesz) return true;
  }
  return true;
}

// Whether the dynamic section names a library, read up to its DT_NULL.
bool needs_libraries(const MappedProgram& p, const Elf64_Phdr& ph) {
  const Elf64_Dyn* dyn = reinterpret_cast<const Elf64_Dyn*>(p.bias + ph.p_vaddr);
  for (uint64_t i = 0; i < ph.p_filesz / sizeof(Elf64_Dyn); ++i) {
    if (dyn[i].d_tag == kDtNull) return false;
    if (dyn[i].d_tag == kDtNeeded) return true;
  }
  return false;
}

}  // namespace

uint64_t mapped_bias(const Elf64_Phdr* table, uint64_t phnum, uint64_t phdr) {
  for (uint64_t i = 0; i < phnum; ++i) {
    if (table[i].p_type == kPtPhdr) return phdr - table[i].p_vaddr;
  }
  return 0;
}

bool check_table_place(uint64_t phdr, uint64_t phnum, uint64_t image_end, Refusal* why) {
  if (phnum == 0 || phdr < image_end) {
    return refuse(why, {"ELF file has program headers in hoist's image or reserve!"});
  }
  return true;
}

bool check_segment_places(const MappedProgram& p, uint64_t image_end, Refusal* why) {
  for (uint64_t i = 0; i < p.phnum; ++i) {
    const Elf64_Phdr& ph = p.table[i];
    if (ph.p_type == kPtLoad && p.bias + ph.p_vaddr < image_end) {
      return refuse(why, {"ELF file has PT_LOAD segment in hoist's image or reserve!  ", "segment",
                          static_cast<int32_t>(i)});
    }
  }
  return true;
}

bool find_real_interpreter(const MappedProgram& p, const char* standard, const char** path,
                           Refusal* why) {
  bool dynamic = false;
  for (uint64_t i = 0; i < p.phnum; ++i) {
    const Elf64_Phdr& ph = p.table[i];
    if (ph.p_type != kPtNote && ph.p_type != kPtDynamic) continue;
    if (!readable(p, ph.p_vaddr, ph.p_filesz)) {
      const char* message = ph.p_type == kPtNote ? "ELF file has PT_NOTE outside its segments!  "
                                                 : "ELF file has PT_DYNAMIC outside its segments!  ";
      return refuse(why, {message, "segment", static_cast<int32_t>(i)});
    }
    if (ph.p_type == kPtDynamic) {
      dynamic = dynamic || needs_libraries(p, ph);
      continue;
    }
    bool found = false;
    if (!read_notes(p, i, &found, path, why)) return false;
    if (found) {
      if (**path == '\0') *path = nullptr;
      return true;
    }
  }
  *path = dynamic ? standard : nullptr;
  return true;
}

}  // namespace hoist
