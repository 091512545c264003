/*
 * Turns reads into records: onRead drops repeats under --unique, counts the read, formats it into
 * the output's buffer and asks the run control to end at the limit. Counting does not depend on
 * writing, so the limit and the metric work in both modes. The table, identities, output and
 * control are borrowed and must outlive this object.
 */
#include "records/read_records.h"

#include "records/record_format.h"

ReadRecords::ReadRecords(const RecordOptions& options, std::vector<std::string> readerNames,
                         const TagTable& tags, RecordOutput& output, RunControl& control,
                         bool write, const TagIdentities* identities)
    : format_(options.format),
      unique_(options.unique),
      count_(options.count),
      write_(write),
      readerNames_(std::move(readerNames)),
      tags_(tags),
      identities_(identities),
      output_(output),
      control_(control) {
    if (write_ && format_ == OutputFormat::Csv) {
        std::string header;
        appendReadCsvHeader(header, identities_ != nullptr);
        output_.setHeader(std::move(header));
    }
}

void ReadRecords::onReaderAdded(std::size_t reader, std::string_view name) {
    // Only the next free index is appended, so names stay aligned with read.reader; an index
    // already held changes nothing.
    if (reader == readerNames_.size()) readerNames_.emplace_back(name);
}

void ReadRecords::stopWriting() {
    if (write_) output_.setHeader(std::string());
    write_ = false;
}

void ReadRecords::onRead(const TagRead& read) {
    // The table counted this read already: its first read is the one that made it 1.
    if (unique_ && tags_.stats(read.tag).reads != 1) return;
    // Counted before the write check, so a count of 5 ends at the fifth logged read even if none
    // is written.
    ++logged_;
    if (write_ && !output_.discards()) {
        if (identities_ != nullptr) {
            const Gs1Texts gs1 = identities_->texts(read.tag);
            appendReadRecord(format_, read, readerNames_[read.reader], output_.buffer(), &gs1);
        } else {
            appendReadRecord(format_, read, readerNames_[read.reader], output_.buffer());
        }
        output_.added();
    }
    // The end is carried out by the loop, not in the middle of a receive.
    if (count_ && logged_ >= *count_) control_.endReads();
}

void ReadRecords::appendMetrics(MetricSink& sink) const {
    sink.family("rfid_records_total",
                "Reads logged as records (the first of each EPC only with --unique)",
                MetricKind::Counter);
    sink.sample(static_cast<double>(logged_));
}
