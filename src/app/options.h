// The program's command line: the operator commands that run instead of the
// dialogue, read as getopt_long reads them.
#pragma once

// What run_options gives when the arguments name no command but a directory
// to enter: the dialogue is to run there.
constexpr int kRunDialogue = -1;

// Enters the directories that -C names, then runs the command that the
// arguments name and gives the exit status: 0 when done, 1 when it could not
// be done (said on standard error), 2 when the arguments do not make a
// command (said, with the usage, there too) or a directory cannot be entered
// (said in one line); kRunDialogue when they name no command.
// REQUIRES: argc > 1.
int run_options(int argc, char** argv);
