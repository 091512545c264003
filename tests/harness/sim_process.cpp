/*
 * Starts the simulator as a child process and turns its printed summary lines into key/value
 * records for tests to query. The constructor blocks until the listening line appears on standard
 * error or the time-out passes, while summaries come from standard output. Each query parses the
 * whole captured output again, so no parsed state is kept between calls.
 */
#include "tests/harness/sim_process.h"

#include <signal.h>

#include <sstream>
#include <thread>

std::string simPath() { return RFID_SIM_PATH; }

std::string SimSummary::text(const std::string& key) const {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// Only plain digits count as a number, so a signed value such as "-5" gives -1, just like a
// missing key.
long long SimSummary::number(const std::string& key) const {
    const std::string value = text(key);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(value);
}

std::vector<SimSummary> parseSimSummaries(const std::string& output) {
    static const std::string kPrefix = "rfid-sim ";
    std::vector<SimSummary> result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        // In "rfid-sim run: connection=1" the colon is at 12, so the kind is the 3 characters from
        // 9, "run", and the fields start at 14.
        const auto colon = line.find(": ", kPrefix.size());
        if (colon == std::string::npos) continue;
        SimSummary summary;
        summary.kind = line.substr(kPrefix.size(), colon - kPrefix.size());
        std::istringstream words(line.substr(colon + 2));
        std::string word;
        while (words >> word) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                summary.fields[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
        result.push_back(std::move(summary));
    }
    return result;
}

SimProcess::SimProcess(std::vector<std::string> args, std::chrono::milliseconds timeout)
    : process_(simPath(), std::move(args)) {
    listening_ = process_.waitForError("rfid-sim: listening on ", timeout);
}

SimProcess::~SimProcess() { terminate(); }

bool SimProcess::waitForSummaries(const std::string& kind, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (summaries(kind).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<SimSummary> SimProcess::summaries(const std::string& kind) const {
    std::vector<SimSummary> result;
    for (auto& summary : parseSimSummaries(process_.output())) {
        if (summary.kind == kind) result.push_back(std::move(summary));
    }
    return result;
}

int SimProcess::terminate(std::chrono::milliseconds timeout) {
    // Once the process has been waited for, its pid may be reused, so a later call, the
    // destructor's included, sends no signal and returns the stored status.
    if (!ended_) {
        ::kill(process_.pid(), SIGTERM);
        status_ = process_.wait(timeout);
        ended_ = true;
    }
    return status_;
}
