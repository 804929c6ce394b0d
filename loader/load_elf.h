#pragma once

#include <stdint.h>

// Maps the ELF file at path into this process and returns its run-time
// entry address.  The outputs, where not null, receive the run-time address
// of its program headers, their number, its interpreter's path, and its load
// bias.  Does not return on failure.
uint64_t load_elf_file(const char* path, uint64_t page_size, uint64_t* phdr_out,
                       uint64_t* phnum_out, const char** interp_out, uint64_t* bias_out);

// Holds an interpreter path read from the file; its last byte stays zero.
extern char interp_buffer[4097];
