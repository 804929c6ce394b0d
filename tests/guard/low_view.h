// Reading what the low_view program printed about itself.
#pragma once

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

namespace guard_test {

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string perms;
  bool operator==(const Mapping&) const = default;
};

struct LowView {
  std::vector<std::string> args;  // argv[1] onward
  std::vector<Mapping> low;       // mappings starting below 0x10000
  uint64_t capeff = 0;
  unsigned uid = 0;
};

// Lines with any other prefix, such as argc, are skipped, and a field whose line is absent keeps
// its default. A capeff or uid line without a number makes std::stoull or std::stoul throw.
inline LowView parse_low_view(const std::string& out) {
  LowView v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("arg ", 0) == 0) {
      // Only the four characters of the prefix are cut, so an empty argument still adds an empty
      // string.
      v.args.push_back(line.substr(4));
    } else if (line.rfind("map ", 0) == 0) {
      // std::hex holds for both numbers: "map 0 10000 ---p" gives start 0, end 0x10000.
      std::istringstream fields(line.substr(4));
      Mapping m;
      fields >> std::hex >> m.start >> m.end >> m.perms;
      v.low.push_back(m);
    } else if (line.rfind("capeff ", 0) == 0) {
      v.capeff = std::stoull(line.substr(7), nullptr, 16);
    } else if (line.rfind("uid ", 0) == 0) {
      v.uid = static_cast<unsigned>(std::stoul(line.substr(4)));
    }
  }
  return v;
}

inline std::string to_string(const std::vector<Mapping>& maps) {
  std::ostringstream s;
  for (const Mapping& m : maps) s << std::hex << m.start << "-" << m.end << " " << m.perms << "\n";
  return maps.empty() ? "(none)\n" : s.str();
}

}  // namespace guard_test
