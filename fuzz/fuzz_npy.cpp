// The NPY cache decoder over arbitrary bytes; what it accepts must round-trip through the encoder.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "tovak_mac/audio/npy.hpp"
#include "tovak_mac/base/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovak::Waveform decoded;
    try {
        decoded = tovak::decode_npy_f64(tovak::fuzz::as_text(data, size), "fuzz");
    } catch (const tovak::Error&) {
        return 0;
    }
    // Bit patterns, not values: NaN payloads must survive too.
    const std::string again = tovak::encode_npy_f64(decoded);
    const tovak::Waveform back = tovak::decode_npy_f64(again, "fuzz re-encoded");
    if (back.size() != decoded.size() ||
        (!back.empty() && std::memcmp(back.data(), decoded.data(), back.size() * sizeof(double)) != 0))
        std::abort();
    return 0;
}
