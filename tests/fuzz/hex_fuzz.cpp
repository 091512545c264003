// Feeds arbitrary text to HexstringToByteGroup and compares the result with the C
// library's strtol reading each pair, which the conversion promises to match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/hex_codec.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string hex(reinterpret_cast<const char*>(data), size);
    const auto bytes = HexstringToByteGroup(hex);

    std::string digits;
    for (char c : hex) {
        if (c != ',') digits += c;
    }
    bool convertible = true;
    ByteGroup expected;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const char pair[3] = {digits[i], digits[i + 1], '\0'};
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        if (end == pair) {
            convertible = false;
            break;
        }
        expected.push_back(static_cast<std::uint8_t>(static_cast<unsigned long>(value) & 0xFFu));
    }

    check(bytes.has_value() == convertible);
    if (bytes) {
        check(bytes->size() == digits.size() / 2);
        check(*bytes == expected);
    }
    return 0;
}
