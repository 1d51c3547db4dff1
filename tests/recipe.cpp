#include "recipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "temp_dir.h"

std::string recipe(const std::string& name) {
  const std::string readme = TempDir::slurp(ZANDORIK_SOURCE_DIR "/README.md");
  const std::string marker = "<!-- recipe: " + name + " -->\n```sh\n";
  const std::size_t at = readme.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the README has no recipe " << name;
    return "false";
  }
  const std::size_t start = at + marker.size();
  return readme.substr(start, readme.find("```\n", start) - start);
}

std::string with(std::string block, const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    const std::string line = name + "=";
    std::size_t at = block.rfind(line, 0) == 0 ? 0 : block.find("\n" + line);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the recipe sets no " << name << ":\n" << block;
      continue;
    }
    if (at != 0) ++at;
    const std::size_t end = block.find('\n', at);
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    block.replace(at, end - at, line + quoted + "'");
  }
  return block;
}

RunResult run_script(const std::string& dir, const std::string& script, const std::string& input,
                     const std::string& pghost, const std::string& pgport, RunOptions options) {
  const std::function<void()> then = options.in_child;
  options.in_child = [=] {
    setsid();
    if (then) then();
  };
  options.environment.push_back("PGHOST=" + pghost);
  options.environment.push_back("PGPORT=" + pgport);
  for (const char* name : {"PGUSER", "PGDATABASE", "PGPASSWORD", "PGSSLMODE", "PGSERVICE", "PGTARGETSESSIONATTRS"})
    options.environment.push_back(name);
  options.wrapper = {"bash", "-euo", "pipefail", "-c", script};
  options.timeout_seconds = 120;
  return run_program(dir, input, options);
}
