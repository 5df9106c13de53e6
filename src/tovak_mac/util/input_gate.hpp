#pragma once
// The gate every press of the program's goes through, so that a stop (Ctrl+Z) can let go of everything held
// and know that nothing new goes down behind its back. Releases never wait for it.
//
// An action (a tap, a click, a few presses in a row) belongs to the era in which its first press went
// down; a stop ends the era. Once it has ended, the action was cut off and presses nothing more.
#include <functional>

namespace tovak::input_gate {

// The era an action that starts now belongs to. One asked for while a stop is under way belongs to the era
// that stop ends.
unsigned long epoch();

// Whether an action of era `since` may go on: the gate is open and no stop has begun since.
bool unbroken(unsigned long since);

// The first press of an action: waits while a stop is under way (on the main thread a Ctrl+C ends the wait
// with InterruptRequest), then runs `press`; returns the era the action now belongs to.
unsigned long admit_first(const std::function<void()>& press);

// A later press of an action of era `since`: runs `press` when unbroken(since); false, and nothing run,
// otherwise.
bool admit(unsigned long since, const std::function<void()>& press);

// A stop begins: from the return on, no press goes down until open(). A press in progress is waited for,
// so whatever it books is there to be released when close() returns.
void close();
// The process is back: presses go down again, for actions of the new era.
void open();
bool is_open();

// How many times open() has ended a stop.
unsigned long resumes();

}  // namespace tovak::input_gate
