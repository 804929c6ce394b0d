/*
 * Builds the rows of a stage table and prints what each row adds to the one above. Stage names
 * come from a list fixed at build time and also form the image paths; rows go from the direct
 * start through the cut-short images to the full hoist. That order gives the steps their meaning,
 * and every row's command must have been added and run before the report.
 */
#include "stages.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "statistics.h"

namespace {

std::vector<std::string> stage_names() {
  std::vector<std::string> names;
  std::stringstream list(HOIST_BENCH_STAGES);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::string stage_image(const std::string& stage) {
  return std::string(HOIST_BENCH_STAGE_DIR) + "/hoist_stage_" + stage;
}

}  // namespace

NamedArgvs stage_rows(const std::string& hoist, const Argv& program) {
  NamedArgvs rows = {{"directly", program}};
  for (const auto& stage : stage_names()) {
    rows.emplace_back("ended after " + stage, under(stage_image(stage), program));
  }
  rows.emplace_back("hoist starts it", under(hoist, program));
  return rows;
}

void report_stages(const Run& run, const std::string& name, const NamedArgvs& rows) {
  std::printf(
      "\nwhere the time goes: %s (median microseconds; step = median of the per-round\n"
      "difference to the row above, and as a share of the direct start)\n",
      name.c_str());
  const double base = median_us(command_of(run, rows[0].second));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Command& c = command_of(run, rows[i].second);
    std::printf("  %-26s %9.1f %6.2f faults", rows[i].first.c_str(), median_us(c), mean_faults(c));
    if (i > 0) {
      const Command& above = command_of(run, rows[i - 1].second);
      const Estimate d = per_round(above, c, [](double x, double y) { return (y - x) / 1000.0; });
      // A median step of 12.0 over a direct start of 240.0 prints as +5.0%.
      std::printf("  %+7.1f  %+6.1f%%", d.median, 100.0 * d.median / base);
    }
    std::printf("\n");
  }
}
