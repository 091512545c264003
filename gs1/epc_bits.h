// Fields of an EPC: unsigned integers of up to 64 bits, most significant bit first, at any bit
// offset of a byte string. Inline, since a 96-bit EPC is a handful of fields read for every
// read the logger decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gs1 {

class BitReader {
  public:
    // The most bytes a reader holds: enough for the longest EPC here.
    static constexpr std::size_t kMaxBytes = 32;

    // The first `size` bytes of `data` (at most kMaxBytes), as 64-bit words. Building them
    // from the caller's bytes, rather than copying those to a padded buffer, keeps the loads
    // of each field clear of the stores of the copy.
    BitReader(const std::uint8_t* data, std::size_t size) {
        std::size_t word = 0;
        for (; 8 * word + 8 <= size; ++word) {
            std::uint64_t bytes;
            std::memcpy(&bytes, data + 8 * word, sizeof bytes);
            words_[word] = bigEndian(bytes);
        }
        if (8 * word < size) {
            std::uint64_t last = 0;
            for (std::size_t i = 8 * word; i < size; ++i) {
                last |= std::uint64_t{data[i]} << (56 - 8 * (i - 8 * word));
            }
            words_[word] = last;
        }
    }

    // The next `count` bits (0 to 64); bits past the bytes read as zero.
    std::uint64_t read(unsigned count) {
        if (count > kOneRead) return readLong(count);
        if (count == 0) return 0;
        const std::size_t word = position_ >> 6;
        const unsigned offset = position_ & 63;
        std::uint64_t bits = words_[word] << offset;
        if (offset != 0) bits |= words_[word + 1] >> (64 - offset);
        position_ += count;
        return bits >> (64 - count);
    }

  private:
    static constexpr unsigned kOneRead = 56;

    static std::uint64_t bigEndian(std::uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return __builtin_bswap64(word);
#else
        return word;
#endif
    }

    std::uint64_t readLong(unsigned count) {
        const std::uint64_t high = read(count - 32);
        return high << 32 | read(32);
    }

    // One word more than the bytes fill, for the word after the last one read from.
    std::uint64_t words_[kMaxBytes / 8 + 1] = {};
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
