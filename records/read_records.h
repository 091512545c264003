// The read records of a run: each read that passed the filters becomes one record in the
// output, only the first read of each EPC under --unique; once --count reads were logged, no
// read goes on and the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/record_options.h"
#include "records/record_output.h"
#include "records/run_control.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "records/tag_table.h"

class ReadRecords final : public RunObserver {
  public:
    // `readerNames` in the order of the reads' reader index; `tags` is the run's table, which
    // has counted each read before it comes here. With `write` false the reads are counted (for
    // --count and the summary) but not written: events take their place. Sets the output's CSV
    // header when it writes CSV. With `identities` (--gs1; it must hear each read first) every
    // record carries its tag's GS1 identity.
    ReadRecords(const RecordOptions& options, std::vector<std::string> readerNames,
                const TagTable& tags, RecordOutput& output, RunControl& control, bool write,
                const TagIdentities* identities = nullptr);

    void onRead(const TagRead& read) override;
    void onReaderAdded(std::size_t reader, std::string_view name) override;
    // rfid_records_total: the reads logged.
    void appendMetrics(MetricSink& sink) const override;
    // From now on the reads are only counted; the output's header is no longer theirs.
    void stopWriting();

    // Reads logged so far (under --unique the first of each EPC only).
    std::uint64_t logged() const { return logged_; }

  private:
    OutputFormat format_;
    bool unique_;
    std::optional<std::uint64_t> count_;
    bool write_;
    std::vector<std::string> readerNames_;
    const TagTable& tags_;
    const TagIdentities* identities_;
    RecordOutput& output_;
    RunControl& control_;
    std::uint64_t logged_ = 0;
};
