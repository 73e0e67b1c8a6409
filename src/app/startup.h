#pragma once

namespace skelda::core {

// The whole life of the skelda-core process after `main`: parse, check,
// place, build the store and run the server. Returns the exit status.
int run_startup(int argc, char** argv);

}  // namespace skelda::core
