#pragma once

#include "app/options.h"

namespace skelda::core {

// Applies the process-wide switches of the command line (--block-shrink,
// --arena-hugetlb) before anything reads them.
void apply_process_switches(const StartupValues& startup);

}  // namespace skelda::core
