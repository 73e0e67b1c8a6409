/*
 * Passes the command line to run_startup, whose result becomes the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return skelda::core::run_startup(argc, argv); }
