#pragma once
// The command table: word, help text, description and entry of each command, in the root help's order.
#include <array>

namespace tovak {

using CommandEntry = int (*)();

struct CommandSpec {
    const char* word;
    const char* help;
    const char* description;
    CommandEntry entry;
};

// Defined in cli.cpp; each command's entry comes from its own folder.
extern const std::array<CommandSpec, 3> COMMAND_TABLE;

}  // namespace tovak
