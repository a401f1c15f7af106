#include "cli/root.h"

int main(int argc, char** argv) { return zv::cli::runMain(argc, argv); }
