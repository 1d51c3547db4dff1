// The whole program behind main: the options, the store chosen once, and the
// menu loop. The fuzz targets and tests run it as main does.
#pragma once

// Runs the program with main's arguments and gives its exit status. The menu
// loop's Exit entries end the process with status 0 rather than returning.
int run(int argc, char** argv);
