// A small seeded generator whose sequence is the same on every platform and library,
// so that a seed reproduces a run exactly (the standard distributions do not promise that).
#pragma once

#include <cstdint>

class Prng {
  public:
    explicit Prng(std::uint64_t seed) : state_(seed) {}

    // SplitMix64.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [low, high]; the bias of the modulo is far below anything a test sees.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return low + next() % (high - low + 1);
    }

  private:
    std::uint64_t state_;
};
