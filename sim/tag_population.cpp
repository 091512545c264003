/*
 * Builds the simulated tags and turns them into framed tag reports. makePopulation draws the tags
 * once; ReportGenerator refers to such a vector, picks a tag, an antenna and a signal strength per
 * report, and hands them to makeReport, which fills in the fields and has them encoded. Every
 * random value comes from a Prng seeded once, so the order of the draws is part of the result: a
 * draw added, dropped or moved changes what a seed yields from there on.
 */
#include "sim/tag_population.h"

#include <cstdio>

#include "sim/tag_encoder.h"

namespace {

std::string randomBytes(Prng& prng, std::size_t count) {
    std::string bytes;
    bytes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto byte = static_cast<unsigned char>(prng.next());
        // CR is replaced, not drawn again, so each byte costs exactly one draw.
        if (byte == 0x0D) byte = 0x0E;
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

}  // namespace

std::vector<SimTag> makePopulation(const PopulationSettings& settings) {
    Prng prng(settings.seed);
    std::vector<SimTag> tags;
    const bool given = !settings.epcs.empty();
    // Given EPCs override tagCount and the word limits.
    const std::size_t count = given ? settings.epcs.size() : settings.tagCount;
    tags.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        SimTag tag;
        if (given) {
            tag.epc = settings.epcs[i];
        } else {
            const auto words = prng.between(settings.minEpcWords, settings.maxEpcWords);
            // Two bytes to a word: 6 words give 12 bytes.
            tag.epc = randomBytes(prng, static_cast<std::size_t>(words) * 2);
        }
        tag.tid = randomTid(prng, settings.tidBytes);
        // The cast comes before the minus so that a signed number is negated: a draw of 60 becomes
        // -60 dBm.
        tag.baseRssi = -static_cast<int>(prng.between(40, 75));
        tags.push_back(std::move(tag));
    }
    return tags;
}

ReportGenerator::ReportGenerator(const std::vector<SimTag>& tags, std::uint8_t antennaMask,
                                 bool withTid, std::uint64_t seed)
    : tags_(tags), withTid_(withTid), prng_(seed) {
    for (int bit = 0; bit < 8; ++bit) {
        // A mask of 0x05 gives antennas 1 and 3.
        if (antennaMask & (1u << bit)) antennas_.push_back(bit + 1);
    }
}

GeneratedReport ReportGenerator::next() {
    // With no tags, size() - 1 would wrap round to a huge bound, hence the canGenerate() rule.
    const SimTag& tag = tags_[prng_.between(0, tags_.size() - 1)];
    const int antenna = antennas_[prng_.between(0, antennas_.size() - 1)];
    // Up to 3 dB either way: a base of -60 gives -63 to -57.
    const int rssi = tag.baseRssi + static_cast<int>(prng_.between(0, 6)) - 3;
    return makeReport(tag, antenna, rssi, withTid_, prng_);
}

GeneratedReport makeReport(const SimTag& tag, int antenna, int rssi, bool withTid, Prng& prng) {
    GeneratedReport report;
    report.antenna = antenna;

    TagFrameFields fields;
    // Needs an antenna from 1 to 8; antenna 3 becomes 0x04.
    fields.antennaMask = static_cast<std::uint8_t>(1u << (report.antenna - 1));
    fields.pc = pcForEpcBytes(tag.epc.size());
    fields.epc = tag.epc;
    // Two digits behind the sign keep the text at the three characters of the field.
    if (rssi > -10) rssi = -10;
    if (rssi < -99) rssi = -99;
    char text[8];
    std::snprintf(text, sizeof text, "%d", rssi);
    fields.rssi[0] = text[0];
    fields.rssi[1] = text[1];
    fields.rssi[2] = text[2];
    fields.phase = static_cast<std::uint8_t>(prng.between(0, 127));
    fields.frequencyKhz =
        kFirstChannelKhz +
        kChannelStepKhz * static_cast<std::uint32_t>(prng.between(0, kChannelCount - 1));
    fields.withTid = withTid;
    fields.tid = tag.tid;

    // The settings are checked against the length byte before any run starts.
    report.frame = encodeTagFrame(fields).value_or(std::string());
    report.frame += "\r\n";
    return report;
}

std::string randomTid(Prng& prng, std::size_t count) {
    std::string tid = randomBytes(prng, count);
    // Gen2 TIDs begin with the allocation class E2.
    if (!tid.empty()) tid[0] = static_cast<char>(0xE2);
    return tid;
}

std::string makeGarbage(Prng& prng) {
    const auto size = prng.between(1, 16);
    std::string bytes;
    for (std::uint64_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(prng.next());
        if (byte == 0x7E || byte == 0x0D || byte == 0x0A) byte = '?';
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}
