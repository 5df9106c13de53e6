/*
 * Turns exceptions into text for messages, either naming a type or rethrowing the exception in
 * flight to read its message.
 */
#include "tovak_mac/base/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tovak {

std::string error_kind(const std::exception& e) {
    if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, so std::free must release it.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string describe_current_exception() {
    try {
        // A bare throw with no exception in flight calls std::terminate.
        throw;
    } catch (const InterruptRequest&) {
        return "InterruptRequest";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace tovak
