// The report: a row per pair of commands, and the sizes of hoist's image.
#pragma once

#include <string>
#include <vector>

#include "run.h"

struct Pair {
  std::string name;
  Argv a;         // baseline: the kernel starts the program
  Argv b;         // the same program under hoist
  double target;  // largest acceptable median ratio B/A; 0 for none
};

// Prints one row per pair, then the pairs' commands; false when a target
// was missed.
bool report_pairs(const Run& run, const std::vector<Pair>& pairs, int rounds);

// Prints the sizes of the image's file and of its allocated sections.
void report_sizes(const std::string& path);
