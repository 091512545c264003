// The tags a simulated reader sees, and the tag reports it makes of them. Deterministic
// for a given seed. Pure: no sockets, no clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/prng.h"

struct SimTag {
    std::string epc;  // raw bytes, never 0x0D, so no frame holds a CR LF pair
    std::string tid;
    int baseRssi = -60;  // dBm; each report varies it a little
};

// The most tags a population may have (--tags, --epc-uri).
constexpr std::size_t kMaxPopulation = 100000;

struct PopulationSettings {
    // The EPCs of the tags (raw bytes, whole words, from --epc-uri), in order; empty: tagCount
    // tags with random EPCs.
    std::vector<std::string> epcs;
    std::size_t tagCount = 8;
    std::size_t minEpcWords = 6;
    std::size_t maxEpcWords = 6;
    std::size_t tidBytes = 12;
    std::uint64_t seed = 1;
};

// The tags of `settings.epcs`, or random ones; TIDs and signal strengths drawn from the seed.
std::vector<SimTag> makePopulation(const PopulationSettings& settings);

// The hopping channels, in kHz: 902.75 MHz to 927.25 MHz in 0.5 MHz steps.
constexpr std::uint32_t kFirstChannelKhz = 902750;
constexpr std::uint32_t kChannelStepKhz = 500;
constexpr std::uint32_t kChannelCount = 50;

struct GeneratedReport {
    std::string frame;  // with its closing CR LF
    int antenna = 0;    // 1 to 8
};

class ReportGenerator {
  public:
    // `antennaMask` bit k enables antenna k + 1; with no bit set nothing can be generated.
    ReportGenerator(const std::vector<SimTag>& tags, std::uint8_t antennaMask, bool withTid,
                    std::uint64_t seed);

    bool canGenerate() const { return !antennas_.empty() && !tags_.empty(); }

    // One report of a tag drawn at random, read by one of the enabled antennas.
    // Must only be called when canGenerate().
    GeneratedReport next();

  private:
    const std::vector<SimTag>& tags_;
    std::vector<int> antennas_;
    bool withTid_;
    Prng prng_;
};

// The report of `tag` on `antenna` with `rssi` (dBm, kept to -99 to -10), phase and
// frequency drawn from `prng`.
GeneratedReport makeReport(const SimTag& tag, int antenna, int rssi, bool withTid, Prng& prng);

// A TID of `count` random bytes, never 0x0D, beginning with E2 as Gen2 TIDs do.
std::string randomTid(Prng& prng, std::size_t count);

// Bytes that are no frame: 1 to 16 of them, never 0x7E, CR or LF.
std::string makeGarbage(Prng& prng);
