/*
 * Dispatches the publishing tool's commands: the first word selects a function, the remaining
 * words go to it unchanged, and its return value becomes the exit status. Status 2 is used here
 * for a missing or unknown command.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/publish/publish.hpp"

namespace {

const char* const usage = R"help(vortelund-publish: publish launcher releases and game client files.

usage: vortelund-publish <command> [options] [arguments]

commands:
  keygen     make a key pair: --for releases (launcher releases) or --for manifests
             (client manifests); it prints the build setting its public key goes into
  sign       sign a file (writes FILE.minisig)
  feed       write the update feed latest.json for a launcher release
  manifest   write the three client manifests for a client folder
  help       this text; "vortelund-publish <command> --help" describes one command

The files follow minisign's formats: `minisign -V -p KEY.pub -m FILE` checks a signature.
)help";

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so the first element is the command itself.
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Running without a command is an error, so the text goes to the error stream; asking for help
  // prints the same text to standard output with status 0.
  if (words.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string command = words.front();
  // The command word is removed, so each command sees just its own options.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (command == "keygen") return publish::keygen(rest);
  if (command == "sign") return publish::sign(rest);
  if (command == "feed") return publish::feed(rest);
  if (command == "manifest") return publish::manifest(rest);
  std::fprintf(stderr, "vortelund-publish: unknown command \"%s\"\n\n%s", command.c_str(), usage);
  return 2;
}
