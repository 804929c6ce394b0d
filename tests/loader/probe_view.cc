/*
 * Turns the line-oriented text a probe program prints into a ProbeView that tests can compare
 * field by field. Each line is a key, a space and a value; numbers go through one strict converter
 * and strings through the unescaper. Malformed numbers, unknown keys and incomplete output throw,
 * so a damaged report is not taken for a result. Two small helpers then query the parsed auxiliary
 * vectors.
 */
#include "probe_view.h"

#include <sstream>
#include <stdexcept>

namespace hoist_test {

namespace {

uint64_t number(const std::string& text, const std::string& line) {
  size_t used = 0;
  uint64_t v = 0;
  try {
    // Base 0 lets the prefix choose the radix: "0x10" gives 16, "16" gives 16 and "010" gives 8.
    v = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // Trailing characters leave used short of the size. Empty text needs its own test, because there
  // used and the size are both 0.
  if (used != text.size() || text.empty()) throw std::runtime_error("bad number in probe line: " + line);
  return v;
}

}  // namespace

std::string unescape_probe_string(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "\x41" becomes "A": two hex digits are read and i skips three characters, the loop adding
    // the fourth. An escape cut off by the end of the string is copied literally.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

ProbeView parse_probe_view(const std::string& out) {
  ProbeView v;
  bool have_phdr = false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream words(rest);
    std::string a;
    std::string b;
    words >> a >> b;
    if (key == "reg") {
      v.regs[a] = number(b, line);
    } else if (key == "rsp_mod16") {
      v.rsp_mod16 = number(a, line);
    } else if (key == "below_record") {
      v.below_record = number(a, line);
    } else if (key == "argc") {
      v.argc = number(a, line);
    } else if (key == "argv") {
      // Takes rest, not the first word, so that spaces inside an argument survive and an empty
      // argument still adds an entry.
      v.argv.push_back(unescape_probe_string(rest));
    } else if (key == "argv_end") {
      v.argv_end = number(a, line);
    } else if (key == "envc") {
      // Implied by the env lines.
    } else if (key == "env") {
      v.env.push_back(unescape_probe_string(rest));
    } else if (key == "auxv") {
      v.auxv.emplace_back(number(a, line), number(b, line));
    } else if (key == "kernel_auxv") {
      v.kernel_auxv.emplace_back(number(a, line), number(b, line));
    } else if (key == "after_null") {
      v.after_null = number(a, line);
    } else if (key == "execfn") {
      v.execfn = unescape_probe_string(rest);
    } else if (key == "platform") {
      v.platform = unescape_probe_string(rest);
    } else if (key == "random") {
      v.random = a;
    } else if (key == "phdr") {
      v.phdr = number(a, line);
      have_phdr = true;
    } else if (key == "phnum") {
      v.phnum = number(a, line);
    } else if (key == "entry") {
      v.entry = number(a, line);
    } else if (key == "fd") {
      v.fds.push_back(number(a, line));
    } else if (key == "base_ident") {
      v.base_ident = rest;
    } else {
      throw std::runtime_error("unknown probe line: " + line);
    }
  }
  // The auxiliary vector must end with its type 0 terminator. A phdr value of 0 is accepted, hence
  // the separate flag, while an entry of 0 counts as missing.
  if (v.auxv.empty() || v.auxv.back().first != 0 || !v.after_null || !have_phdr || v.entry == 0) {
    throw std::runtime_error("incomplete probe output:\n" + out);
  }
  return v;
}

// Returns the first match; nullopt tells an absent type from one whose value is 0.
std::optional<uint64_t> aux_value(const std::vector<AuxEntry>& auxv, uint64_t type) {
  for (const auto& [t, value] : auxv) {
    if (t == type) return value;
  }
  return std::nullopt;
}

// Keeps order, duplicates and the terminator.
std::vector<uint64_t> aux_types(const std::vector<AuxEntry>& auxv) {
  std::vector<uint64_t> types;
  for (const auto& e : auxv) types.push_back(e.first);
  return types;
}

}  // namespace hoist_test
