// The program's command line: the operator commands that run instead of the
// dialogue, read as getopt_long reads them.
#pragma once

// Runs the command that the arguments name and gives the exit status: 0
// when done, 1 when it could not be done (said on standard error), 2 when
// the arguments do not make a command (said, with the usage, there too).
// REQUIRES: argc > 1.
int run_options(int argc, char** argv);
