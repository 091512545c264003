/*
 * Gives every antenna of every reader a place number and every place a name. build() works in two
 * passes: the named locations claim their slots first, then each slot left over becomes a place of
 * its own. What it keeps in later_ for readers still to come, addReader() takes up when it adds
 * that reader's row. Numbers are indexes into names_, which only grows between builds, so a number
 * stays good until the next build().
 */
#include "presence/location_map.h"

#include <unordered_map>

namespace {

// Marks a slot that no place has claimed yet. After a successful build() or addReader() no slot
// holds it, so what locate() returns can index names_ directly.
constexpr std::uint32_t kUnassigned = UINT32_MAX;

// A location is part of a broker topic (PREFIX/events/LOCATION) and of every record.
bool acceptableName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // '+' and '#' are the wildcards of MQTT topic filters and may not stand in a topic
        // published to. The unsigned char matters: bytes from 0x80 up, as in UTF-8 names, would be
        // negative in a signed char and fail the first test.
        if (c < 0x20 || c == 0x7f || c == '+' || c == '#') return false;
    }
    return true;
}

std::string defaultName(const std::string& reader, int antenna) {
    return reader + '/' + std::to_string(antenna);
}

}  // namespace

bool LocationMap::build(const std::vector<std::string>& readers,
                        const std::vector<NamedLocation>& locations, std::string& why,
                        bool laterReaders) {
    names_.clear();
    later_.clear();
    // One row of nine slots per reader: antenna 3 of reader 2 is slot 2 * 9 + 3 = 21.
    byAntenna_.assign(readers.size() * kAntennaSlots, kUnassigned);
    readers_ = readers;

    std::unordered_map<std::string, std::size_t> readerIndex;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        // emplace keeps the first index when two readers share a name.
        readerIndex.emplace(readers[r], r);
    }
    std::unordered_map<std::string, std::uint32_t> named;
    for (const NamedLocation& location : locations) {
        if (!acceptableName(location.name)) {
            why = "--location '" + location.name +
                  "': a name of one or more characters, no +, # "
                  "or control characters";
            return false;
        }
        // The same name given twice is one place watched by all the antennas given for it.
        auto [at, added] = named.emplace(location.name, static_cast<std::uint32_t>(names_.size()));
        // The number was taken from names_.size() before this push, so it is the index the name
        // lands at.
        if (added) names_.push_back(location.name);
        for (const auto& [reader, antenna] : location.members) {
            auto found = readerIndex.find(reader);
            if (found == readerIndex.end() && !laterReaders) {
                why = "--location " + location.name + ": no reader is named '" + reader + "'";
                return false;
            }
            // This must come before the slot is computed below. Antenna 0 cannot be put in a
            // location.
            if (antenna < 1 || antenna > 8) {
                why = "--location " + location.name + ": antenna " + std::to_string(antenna) +
                      " is not in 1..8";
                return false;
            }
            // Reached only with laterReaders. There is no row to write yet, so the claim waits in
            // later_, under the same rule as the table: one antenna, one place.
            if (found == readerIndex.end()) {
                auto& antennas = later_[reader];
                for (const auto& [other, place] : antennas) {
                    if (other == antenna && place != at->second) {
                        why = "--location " + location.name + ": " + defaultName(reader, antenna) +
                              " is already in " + names_[place];
                        return false;
                    }
                }
                antennas.emplace_back(antenna, at->second);
                continue;
            }
            std::uint32_t& slot =
                byAntenna_[found->second * kAntennaSlots + static_cast<std::size_t>(antenna)];
            // The same antenna given again for the same place passes.
            if (slot != kUnassigned && slot != at->second) {
                why = "--location " + location.name + ": " + defaultName(reader, antenna) +
                      " is already in " + names_[slot];
                return false;
            }
            slot = at->second;
        }
    }
    // Every other antenna is a place of its own, named after its reader and number.
    for (std::size_t r = 0; r < readers.size(); ++r) {
        for (std::size_t a = 0; a < kAntennaSlots; ++a) {
            std::uint32_t& slot = byAntenna_[r * kAntennaSlots + a];
            if (slot != kUnassigned) continue;
            std::string name = defaultName(readers[r], static_cast<int>(a));
            // Two places must not share a name: a location called gate/1 that holds only antenna 2
            // of gate is refused here, while one that holds antenna 1 has filled that slot
            // already.
            if (named.count(name) != 0) {
                why = "--location " + name + ": the name of an antenna that is not in it";
                return false;
            }
            slot = static_cast<std::uint32_t>(names_.size());
            names_.push_back(std::move(name));
        }
    }
    return true;
}

void LocationMap::addReader(std::string name) {
    const std::size_t reader = readers_.size();
    // The new row goes at the end, so the slots of the earlier readers keep their indexes.
    byAntenna_.resize(byAntenna_.size() + kAntennaSlots, kUnassigned);
    if (const auto named = later_.find(name); named != later_.end()) {
        for (const auto& [antenna, place] : named->second) {
            byAntenna_[reader * kAntennaSlots + static_cast<std::size_t>(antenna)] = place;
        }
        later_.erase(named);
    }
    for (std::size_t a = 0; a < kAntennaSlots; ++a) {
        std::uint32_t& slot = byAntenna_[reader * kAntennaSlots + a];
        if (slot != kUnassigned) continue;
        // A place of this name may be known already (a restored state's): it is this one.
        slot = intern(defaultName(name, static_cast<int>(a)));
    }
    readers_.push_back(std::move(name));
}

// A linear search is enough here, since a read goes through locate() and not through names.
std::uint32_t LocationMap::intern(const std::string& name) {
    for (std::uint32_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return i;
    }
    names_.push_back(name);
    return static_cast<std::uint32_t>(names_.size() - 1);
}
