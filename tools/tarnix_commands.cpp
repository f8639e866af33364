// Prints the host's command declarations: `--ts` the pages' typed client,
// `--json` the declarations as JSON. With `--write FILE` the client is
// written to FILE, and only when its content changed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/command_client.hpp"

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "--ts";
    if (mode == "--json") {
        std::fputs(lib::host_commands_json().c_str(), stdout);
        return 0;
    }
    if (mode == "--ts") {
        std::fputs(lib::host_commands_typescript().c_str(), stdout);
        return 0;
    }
    if (mode == "--write" && argc == 3) {
        const std::string text = lib::host_commands_typescript();
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream old;
        old << in.rdbuf();
        if (in && old.str() == text) return 0;
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::fprintf(stderr, "tarnix_commands: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fputs("usage: tarnix_commands [--ts | --json | --write FILE]\n", stderr);
    return 2;
}
