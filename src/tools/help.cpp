// What every subcommand does with --help and with its positional arguments.
#include <cstdio>

#include "tools/commands.h"

namespace korlin::tools {

// Prints a subcommand's help on request, returning true so that the caller can stop, and checks
// the number of positional arguments, throwing UsageError for too few or too many.
bool PrintHelpIfAsked(const Options& options, const std::string& usage,
                      const std::string& description) {
  if (!options.HelpRequested()) return false;
  std::printf("usage: korlinctl %s\n\n%s\n\noptions:\n%s", usage.c_str(), description.c_str(),
              options.Describe().c_str());
  return true;
}

void ExpectPositionals(const Options& options, std::size_t least, std::size_t most,
                       const std::string& missing) {
  const auto& positionals = options.Positionals();
  if (positionals.size() < least) throw UsageError("missing " + missing);
  // Index `most` is the first surplus argument: with most 1, the second one is named.
  if (positionals.size() > most) {
    throw UsageError("'" + positionals[most] + "': unexpected argument");
  }
}

}  // namespace korlin::tools
