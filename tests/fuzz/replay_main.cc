// Runs the fuzz target's checks over files without libFuzzer: the saved
// regressions and the seed corpus, in the ordinary test suite.
//   hoist_fuzz_replay PATH...   (files, or directories searched recursively)
// Prints every violated rule with its file; exit status 1 when there is one,
// or when no file was found at all.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plan_checker.h"

namespace {

std::vector<uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (std::filesystem::is_regular_file(p)) {
      files.push_back(p);
    } else {
      fprintf(stderr, "%s: not found\n", argv[i]);
      return 1;
    }
  }
  int made = 0;
  int refused = 0;
  int bad_files = 0;
  for (const auto& path : files) {
    const std::vector<uint8_t> bytes = slurp(path);
    const hoist_fuzz::FileReport r = hoist_fuzz::check_file({bytes.data(), bytes.size()});
    made += r.plans_made;
    refused += r.plans_refused;
    if (!r.violations.empty()) ++bad_files;
    for (const std::string& v : r.violations) {
      printf("%s: %s\n", path.c_str(), v.c_str());
    }
  }
  printf("%zu files: %d plans checked, %d refusals, %d files with defects\n", files.size(), made,
         refused, bad_files);
  return files.empty() || bad_files != 0 ? 1 : 0;
}
