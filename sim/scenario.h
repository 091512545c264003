// A presence scenario: tags entering the field, moving between antennas and leaving at
// given times, and the schedule that turns it into tag reports. Pure: the caller passes
// the time in, so a test knows exactly which reports come when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "sim/prng.h"
#include "sim/tag_population.h"

struct ScenarioEvent {
    enum class Kind { Enter, Move, Leave };

    double at = 0;        // seconds from the run's start-inventory command
    std::size_t tag = 0;  // index into Scenario::tags
    Kind kind = Kind::Enter;
    int antenna = 0;  // 1 to 8; not for Leave
    int rssi = 0;     // dBm, -99 to -10; not for Leave
};

struct Scenario {
    std::vector<SimTag> tags;           // in the order of their first line
    std::vector<ScenarioEvent> events;  // by time; events of one time in file order
};

// Reads a scenario (the format is documented in rfid-sim --help). Empty when it is good,
// otherwise "line N: why". TIDs not given in the file get `settings.tidBytes` bytes
// made from `settings.seed`.
std::string parseScenario(std::istream& in, const PopulationSettings& settings, Scenario& scenario);

// One run's reports of a scenario: at every tick t = k / rate each tag in the field at t
// is reported once, on its antenna of the moment, in the order of the scenario's tags.
// With rate 0 a new round starts whenever the last one is done, at the time passed in.
class ScenarioSchedule {
  public:
    ScenarioSchedule(const Scenario& scenario, std::uint8_t antennaMask, bool withTid, double rate,
                     std::uint64_t seed);

    // When the next report is due, in seconds from the run's start, now that `elapsed`
    // seconds have passed; none when no report will ever come again.
    std::optional<double> nextAt(double elapsed);

    // The report nextAt() last announced. Only after nextAt() gave a time not after now.
    GeneratedReport take();

  private:
    struct TagState {
        bool present = false;
        int antenna = 0;
        int rssi = 0;
    };

    void applyUntil(double t);
    bool readable(std::size_t tag) const;
    // Moves the cursor to the next readable tag of the current round; false when the
    // round is done.
    bool findInRound();
    void startRound(double t);

    const Scenario& scenario_;
    std::uint8_t antennaMask_;
    bool withTid_;
    double rate_;
    Prng prng_;

    std::vector<TagState> state_;
    std::size_t nextEvent_ = 0;
    bool started_ = false;
    std::uint64_t tick_ = 0;  // with a rate
    double roundAt_ = 0;      // time of the current round
    std::size_t position_ = 0;
    bool pending_ = false;
};
