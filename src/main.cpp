// ZANDORIK: the entry point. The program itself lives in the library, so that
// the tests and the fuzz targets run the same code.
#include "app/program.h"

int main(int argc, char** argv) { return run(argc, argv); }
