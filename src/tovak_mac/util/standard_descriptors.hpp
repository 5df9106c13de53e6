#pragma once
// Descriptors 0, 1 and 2 as the rest of the program takes them for granted.

namespace tovak {

// Opens /dev/null on each of the standard descriptors that is closed, so that no descriptor the program
// opens later (its eventfd, its relay pipe) takes that number and receives what is meant for the terminal.
// Called first thing in main. Returns how many it had to fill.
int ensure_standard_descriptors();

}  // namespace tovak
