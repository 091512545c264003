// Fields of an EPC: unsigned integers of up to 64 bits, most significant bit first, at any bit
// offset of a byte string. Inline, since a 96-bit EPC is a handful of fields read for every
// read the logger decodes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gs1 {

class BitReader {
  public:
    // The first `bits` bits of `data`, which holds at least (bits + 7) / 8 bytes.
    BitReader(const std::uint8_t* data, std::size_t bits) : data_(data), bits_(bits) {}

    std::size_t remaining() const { return bits_ - position_; }

    // The next `count` bits (0 to 64). Bits past the end read as zero, so a caller that
    // checked the length beforehand never makes this read outside `data`.
    std::uint64_t read(unsigned count) {
        std::uint64_t value = 0;
        while (count > 0) {
            const std::size_t byte = position_ >> 3;
            const unsigned offset = static_cast<unsigned>(position_ & 7);
            const unsigned available = 8 - offset;
            const unsigned take = count < available ? count : available;
            unsigned bits = 0;
            if (position_ < bits_) {
                bits =
                    (static_cast<unsigned>(data_[byte]) >> (available - take)) & ((1u << take) - 1);
            }
            value = (value << take) | bits;
            position_ += take;
            count -= take;
        }
        return value;
    }

    // True when every bit from here to the end is zero; consumes them.
    bool restIsZero() {
        bool zero = true;
        while (remaining() > 0) {
            const std::size_t count = remaining() < 64 ? remaining() : 64;
            zero &= read(static_cast<unsigned>(count)) == 0;
        }
        return zero;
    }

  private:
    const std::uint8_t* data_;
    std::size_t bits_;
    std::size_t position_ = 0;
};

class BitWriter {
  public:
    // `data` must be zeroed beforehand and hold every byte that will be written.
    explicit BitWriter(std::uint8_t* data) : data_(data) {}

    std::size_t position() const { return position_; }

    // The low `count` bits of `value` (0 to 64); higher bits of `value` must be zero.
    void write(std::uint64_t value, unsigned count) {
        while (count > 0) {
            const unsigned offset = static_cast<unsigned>(position_ & 7);
            const unsigned available = 8 - offset;
            const unsigned take = count < available ? count : available;
            const auto bits = static_cast<unsigned>((value >> (count - take)) & ((1u << take) - 1));
            data_[position_ >> 3] =
                static_cast<std::uint8_t>(data_[position_ >> 3] | (bits << (available - take)));
            position_ += take;
            count -= take;
        }
    }

    // Leaves `count` bits as they are: zero.
    void skip(std::size_t count) { position_ += count; }

  private:
    std::uint8_t* data_;
    std::size_t position_ = 0;
};

}  // namespace gs1
