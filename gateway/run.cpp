#include "gateway/run.h"

#include "records/product_list.h"
#include "records/tag_list_file.h"

Run::Run(RunOptions run, RecordOptions records, FilterOptions filter, std::ostream& err)
    : options_(std::move(run)),
      records_(std::move(records)),
      filter_(std::move(filter)),
      report_(err),
      gateway_(options_, filter_, records_, tags_, output_, report_),
      identities_(records_.gs1 || !records_.productsFile.empty() ? std::make_unique<TagIdentities>()
                                                                 : nullptr),
      readRecords_(records_, gateway_.readerNames(), tags_, output_, gateway_, true, identities()) {
    // A new tag is decoded before anyone asks for its identity.
    if (identities_) gateway_.addObserver(*identities_);
    // The first to hear each read, as a record goes out before anything else makes of it.
    gateway_.addObserver(readRecords_);
}

Run::~Run() {
    while (!parts_.empty()) parts_.pop_back();
}

int Run::run() {
    const Gateway::Outcome outcome = gateway_.run();
    const LoopClock::time_point end = LoopClock::now();
    // The terminal back first, so that what follows is seen.
    for (auto* participant : participants_) participant->onLoopEnd();
    if (outcome == Gateway::Outcome::NotStarted) return 1;
    // After a second signal the output gets one more chance, not a wait.
    const std::size_t unwritten = output_.finish();

    int status = outcome == Gateway::Outcome::Ended ? 0 : 1;
    const bool pipeClosed = output_.status() == RecordOutput::Status::PipeClosed;
    report_.clearStatus();
    if (output_.status() == RecordOutput::Status::Failed) {
        report_.line("rfid-log: cannot write the records: " + output_.error());
        status = 1;
    } else if (unwritten > 0) {
        report_.line("rfid-log: cannot write the records: the output took no more (" +
                     std::to_string(unwritten) + " bytes not written)");
        status = 1;
    }
    std::string error;
    if (!records_.tagsFile.empty() &&
        !writeTagListFile(tags_, gateway_.readerNames(), records_.tagsFile, error, identities())) {
        report_.line("rfid-log: " + error);
        status = 1;
    }
    if (!records_.productsFile.empty() &&
        !writeProductListFile(tags_, *identities_, records_.format, records_.productsFile, error)) {
        report_.line("rfid-log: " + error);
        status = 1;
    }
    if (!options_.quiet && !pipeClosed) {
        RunFigures figures = gateway_.figures(end, true);
        figures.logged = readRecords_.logged();
        std::string text;
        appendSummary(figures, text);
        gateway_.appendSummaries(text);
        report_.write(text);
    }
    if (gateway_.lostRecords()) status = 1;
    if (outcome == Gateway::Outcome::GaveUp) report_.line("rfid-log: no reader left");
    return status;
}
