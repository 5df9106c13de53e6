#pragma once
// The four failure kinds that callers tell apart, and the interrupt request, which is not a failure.
#include <exception>
#include <stdexcept>
#include <string>

namespace tovak {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // The class's own name, as messages show it ("{kind}").
    virtual const char* kind() const noexcept = 0;
};

#define TOVAK_ERROR_KIND(Name)                                       \
    class Name : public Error {                                      \
      public:                                                        \
        using Error::Error;                                          \
        const char* kind() const noexcept override { return #Name; } \
    }

TOVAK_ERROR_KIND(RuntimeError);
TOVAK_ERROR_KIND(InvalidArgumentError);
TOVAK_ERROR_KIND(FileNotFoundError);
TOVAK_ERROR_KIND(ChildProcessError);

#undef TOVAK_ERROR_KIND

// An accepted Ctrl+C on the main thread. Deliberately outside the error hierarchy: only runners catch it.
struct InterruptRequest {};

// Name of a failure's type for "{kind}": ours by name, others by their demangled type name.
std::string error_kind(const std::exception& e);

// Message of the failure in flight (for catch (...) blocks); "InterruptRequest" for an interrupt.
std::string describe_current_exception();

}  // namespace tovak
