// Where a read happened, as the presence events name it: "READER/ANTENNA" by default, or the
// name of a --location that groups antennas watching one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "presence/presence_options.h"

class LocationMap {
  public:
    // From the readers' names (in the order of the reads' reader index) and the --location
    // options; false with `why` set when a location names an unknown reader (unless
    // `laterReaders`: it may still come), an antenna outside 1..8, an antenna already in
    // another location, or a name that another place already has.
    bool build(const std::vector<std::string>& readers, const std::vector<NamedLocation>& locations,
               std::string& why, bool laterReaders = false);

    // A reader that came after the map was built (its index: the next one): the antennas the
    // locations named for it are theirs, the others places of their own, named after it (the
    // place of that name where there is one already, as a restored state makes).
    void addReader(std::string name);
    std::size_t readers() const { return readers_.size(); }

    // The location of (reader index, antenna 0..8); both must be in range of what was built.
    std::uint32_t locate(std::size_t reader, int antenna) const {
        return byAntenna_[reader * kAntennaSlots + static_cast<std::size_t>(antenna)];
    }
    const std::string& name(std::uint32_t location) const { return names_[location]; }
    // The place of this name, added without antennas when there is none (a place a saved
    // or reloaded state knows of, that no antenna reads any more).
    std::uint32_t intern(const std::string& name);
    std::size_t size() const { return names_.size(); }

  private:
    static constexpr std::size_t kAntennaSlots = 9;  // antenna 0 stands for a mask of 0

    std::vector<std::string> names_;
    std::vector<std::uint32_t> byAntenna_;
    std::vector<std::string> readers_;
    // Antennas of readers not yet known, by reader name: (antenna, location).
    std::unordered_map<std::string, std::vector<std::pair<int, std::uint32_t>>> later_;
};
