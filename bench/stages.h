// Stage mode: hoist images cut short after each stage of a start
// (loader/stage.h), timed one after the other for each program.
#pragma once

#include <string>

#include "run.h"

// The rows of one program's stage table: the program directly, hoist ended
// after each stage, hoist starting it.
NamedArgvs stage_rows(const std::string& hoist, const Argv& program);

// Prints one program's stage table from the run's times.
void report_stages(const Run& run, const std::string& name, const NamedArgvs& rows);
