// The README's set-up recipes as the tests run them: a block taken out by
// its marker, the settings at its top put in place, and run with bash as a
// newcomer pasting it would.
#pragma once

#include <map>
#include <string>

#include "runner.h"

// The code block that follows the marker "<!-- recipe: name -->" in the
// README; a test failure and "false" when there is none.
std::string recipe(const std::string& name);

// Puts each setting's value in place of the line at the top of the block
// that sets it; a setting the block lacks is a failure, so that a recipe
// never runs with a site's value meant for a real server.
std::string with(std::string block, const std::map<std::string, std::string>& settings);

// Runs script with bash in dir, with no controlling terminal (so that a
// password prompt reads standard input, as it would a person's typing),
// the client programs pointed at the tests' server by PGHOST and PGPORT.
RunResult run_script(const std::string& dir, const std::string& script, const std::string& input,
                     const std::string& pghost, const std::string& pgport, RunOptions options = RunOptions());
