#pragma once
// What the program says on standard output when it must end at once, with no stack to unwind (the display
// connection lost inside Xlib): the running command keeps the lines current, the ending writes them whole.
#include <string>

namespace tovak {

// Replaces the lines; empty: nothing to say.
void set_last_words(std::string text);
// Writes them to standard output with one write (safe from any thread; no allocation).
void write_last_words();

}  // namespace tovak
