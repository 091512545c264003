#include "gateway/run_report.h"

void RunReport::clearStatus() {
    // A signal can interrupt a write to a full standard error and leave the stream failed;
    // the lines after it must still come.
    err_.clear();
    if (!statusShown_) return;
    err_ << "\r\x1b[K" << std::flush;
    statusShown_ = false;
}

void RunReport::line(const std::string& text) {
    clearStatus();
    err_ << text << '\n' << std::flush;
}

void RunReport::write(const std::string& text) {
    clearStatus();
    err_ << text << std::flush;
}

void RunReport::draw(const std::string& status) {
    err_.clear();
    err_ << '\r' << status << "\x1b[K" << std::flush;
    statusShown_ = true;
}
