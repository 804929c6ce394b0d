// What the raw probe (tests/programs/raw_probe.c) printed about its own
// start: the start-up record word by word and the probe's view of itself.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hoist_test {

using AuxEntry = std::pair<uint64_t, uint64_t>;  // type, value

struct ProbeView {
  std::map<std::string, uint64_t> regs;  // general registers at entry
  uint64_t rsp_mod16 = ~uint64_t{0};
  uint64_t below_record = 0;  // the word below the record at entry
  uint64_t argc = 0;
  std::vector<std::string> argv;
  uint64_t argv_end = ~uint64_t{0};  // the word after argv[argc - 1]
  std::vector<std::string> env;
  std::vector<AuxEntry> auxv;         // up to and including AT_NULL
  std::optional<uint64_t> after_null;  // the word after the AT_NULL entry
  std::string execfn;
  std::string platform;
  std::string random;  // the 16 bytes at AT_RANDOM, in hex
  std::vector<AuxEntry> kernel_auxv;  // /proc/self/auxv
  uint64_t phdr = 0;
  uint64_t phnum = 0;
  uint64_t entry = 0;
  std::vector<uint64_t> fds;  // descriptors above 2 it was started with
  // e_ident, e_type and e_entry of the header at AT_BASE, when not 0.
  std::string base_ident;
};

// Parses the probe's output; throws std::runtime_error on a line it does
// not know or a missing part.
ProbeView parse_probe_view(const std::string& out);

// The value of the first entry of the given type, if there is one.
std::optional<uint64_t> aux_value(const std::vector<AuxEntry>& auxv, uint64_t type);

// The types of the entries, in order.
std::vector<uint64_t> aux_types(const std::vector<AuxEntry>& auxv);

// The probe writes argument and environment strings with '\\' and bytes
// outside 0x21..0x7e as \xNN; this undoes that.
std::string unescape_probe_string(const std::string& s);

}  // namespace hoist_test
