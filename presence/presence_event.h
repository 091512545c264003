// One presence event: a tag arrived at a location, moved from one to another, or departed.
// Plain values that outlive the read that decided them, so that the record output and the
// broker can hold them as long as they need.
#pragma once

#include <cstdint>
#include <string>

#include "records/tag_read.h"

enum class PresenceKind { Arrived, Moved, Departed };

// "arrived", "moved", "departed": the `event` field of the records.
const char* presenceKindName(PresenceKind kind);

struct PresenceEvent {
    PresenceKind kind = PresenceKind::Arrived;
    std::int64_t timeUs = 0;      // when decided: the deciding read, the check or the run's end
    TagId tag = 0;                // the run's number for the EPC (TagRead::tag)
    std::string epc;              // raw bytes
    std::string tid;              // raw bytes, meaningful only when hasTid
    bool hasTid = false;          // a TID was read for this tag since it arrived
    std::string location;         // where it is (arrived, moved) or was (departed)
    std::string from;             // the location it left; moved only
    std::int64_t lastSeenUs = 0;  // the EPC's last read
    std::uint64_t reads = 0;      // reads since it arrived, 1 in arrived
};
