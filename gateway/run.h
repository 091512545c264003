// One run of rfid-log and everything that takes part in it, owned in one place and in one
// order: the report on standard error, the tag table, the record output, the read records, the
// loop, and the parts added on top (presence, the broker, the live view). Parts hear the run in
// the order they were added and are destroyed in the reverse order, before what they may use.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/run_options.h"
#include "gateway/run_report.h"
#include "loop/loop_participant.h"
#include "records/read_records.h"
#include "records/record_options.h"
#include "records/record_output.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "records/tag_table.h"

class Run {
  public:
    Run(RunOptions run, RecordOptions records, FilterOptions filter, std::ostream& err);
    ~Run();

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // A part of the run: heard as an observer and served as a loop participant, as its type
    // says; owned by the run from now on.
    template <typename Part>
    Part& add(std::unique_ptr<Part> part) {
        static_assert(
            std::is_base_of_v<RunObserver, Part> || std::is_base_of_v<LoopParticipant, Part>,
            "a part observes the run or takes part in its loop");
        Part& added = *part;
        if constexpr (std::is_base_of_v<RunObserver, Part>) gateway_.addObserver(added);
        if constexpr (std::is_base_of_v<LoopParticipant, Part>) {
            gateway_.addParticipant(added);
            participants_.push_back(&added);
        }
        parts_.push_back(std::shared_ptr<void>(std::move(part)));
        return added;
    }

    // Something else writes the records (presence events): the reads are still counted (for
    // --count and the summary), but none is written, and the read records' header is gone.
    void replaceReadRecords() { readRecords_.stopWriting(); }
    // Off while something else owns the terminal (the live view).
    void setStatusLine(bool on) { gateway_.setStatusLine(on); }

    RunControl& control() { return gateway_; }
    // The loop itself, for the parts that add readers as they come (announced ones, a reload).
    Gateway& gateway() { return gateway_; }
    RecordOutput& output() { return output_; }
    const TagTable& tags() const { return tags_; }
    // Each tag's GS1 identity with --gs1, for the parts that write it; null without.
    const TagIdentities* identities() const { return records_.gs1 ? identities_.get() : nullptr; }
    // The readers' names, in the order of their index.
    std::vector<std::string> readerNames() const { return gateway_.readerNames(); }

    // The whole run, then its last lines (why the records could not be written, the --tags
    // and --products files, the summary); the exit status: 0 done, 1 the job could not be done.
    int run();

  private:
    const RunOptions options_;
    const RecordOptions records_;
    const FilterOptions filter_;
    RunReport report_;
    TagTable tags_;
    RecordOutput output_;
    Gateway gateway_;
    // With --gs1 or --products; it hears every read before the read records do.
    std::unique_ptr<TagIdentities> identities_;
    ReadRecords readRecords_;
    std::vector<LoopParticipant*> participants_;
    std::vector<std::shared_ptr<void>> parts_;  // destroyed last first, before all above
};
