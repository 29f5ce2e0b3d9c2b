// A command line from any bytes against the registry's grammar: its words, and its match and completions both
// while it is typed and as a whole line. No line ends the program.
#include "core/CLI/fuzz/cli_fuzz_support.h"
#include "tools/testing/fuzz_target.h"

#include <string>
#include <vector>

CORVIDA_FUZZ_TARGET(grammar)
{
    cli_fuzz_setup();
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    bool ends_between_words = false;
    CLI_tokenize_line(line, words, &ends_between_words);
    std::vector<std::string> completions;
    (void)CLI_complete_line(line, completions, false);
    completions.clear();
    (void)CLI_complete_line(line, completions, true);
    return 0;
}
