/*
 * Reduces a command's per-round values to a median with an interval around it, or to a mean; at
 * least one round must have been recorded.
 */
#include "statistics.h"

#include <algorithm>
#include <cmath>

Estimate estimate(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  // This is 1.96 binomial standard deviations of sqrt(n) / 2: for n = 200 it is 13.86, giving
  // ranks 86 and 114.
  const double reach = 0.98 * std::sqrt(double(n));
  const auto at = [&](double rank) { return v[size_t(std::clamp(rank, 0.0, double(n - 1)))]; };
  return {mid, at(std::floor(double(n) / 2 - reach)), at(std::ceil(double(n) / 2 + reach))};
}

double median_us(const Command& c) {
  std::vector<double> v(c.times.begin(), c.times.end());
  return estimate(v).median / 1000.0;
}

double mean_faults(const Command& c) {
  double sum = 0;
  for (int64_t f : c.faults) sum += double(f);
  return sum / double(c.faults.size());
}
