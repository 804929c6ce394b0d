// Statistics over the rounds of a run: medians with a distribution-free
// interval, taken over each command's times or over a figure per round from
// two commands.
#pragma once

#include <vector>

#include "run.h"

// The median and a distribution-free 95% confidence interval for it: the
// order statistics n/2 -+ 0.98 sqrt(n).
struct Estimate {
  double median, low, high;
};

Estimate estimate(std::vector<double> v);

// A command's median time in microseconds.
double median_us(const Command& c);

// The mean, not the median: a fault that comes in some starts only (the
// stack's next page, say) shows as a fraction.
double mean_faults(const Command& c);

// A figure per round from two commands' times in that round.
template <typename F>
Estimate per_round(const Command& a, const Command& b, F f) {
  std::vector<double> v;
  for (size_t i = 0; i < a.times.size(); ++i)
    v.push_back(f(double(a.times[i]), double(b.times[i])));
  return estimate(v);
}
