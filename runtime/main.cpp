/*
 * Entry point: passes the arguments to run_runtime and returns its exit status unchanged.
 */
#include "runtime.h"

int main(int argc, char** argv) { return tovak::run_runtime(argc, argv); }
