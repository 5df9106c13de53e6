#pragma once
#include <CLI/CLI.hpp>
#include <memory>

namespace tovak {

// Root parser "tovak-mac" with one sub-parser per row of the command table.
std::unique_ptr<CLI::App> build_root_parser();

// Parses argv and runs the chosen entry; returns the exit status (2 for misuse, 0 for help).
int run_cli(int argc, char** argv);

}  // namespace tovak
