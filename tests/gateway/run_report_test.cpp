// Standard error as a person sees it: the status line drawn in place, cleared before every
// line that comes between, and only then; the exact bytes.
#include "gateway/run_report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;

TEST(RunReport, TheStatusLineIsClearedOnceBeforeWhatComesBetween) {
    std::ostringstream err;
    RunReport report(err);
    report.setStatusOn(true);
    const LoopClock::time_point t0 = LoopClock::time_point() + 1000s;
    std::string said;
    const auto next = [&] {
        std::string text = err.str().substr(said.size());
        said = err.str();
        return text;
    };

    report.line("before any status");
    EXPECT_EQ(next(), "before any status\n");
    report.redraw(t0, [] { return "status 1"; });
    EXPECT_EQ(next(), "\rstatus 1\x1b[K");
    report.redraw(t0 + RunReport::kRedrawInterval - 1ms, [] { return "too soon"; });
    EXPECT_EQ(next(), "");
    report.line("one");
    EXPECT_EQ(next(), "\r\x1b[Kone\n");
    report.line("two");
    EXPECT_EQ(next(), "two\n") << "no status line to clear";
    report.redraw(t0 + RunReport::kRedrawInterval, [] { return "status 2"; });
    EXPECT_EQ(next(), "\rstatus 2\x1b[K");
    report.write("summary: a\nb\n");
    EXPECT_EQ(next(), "\r\x1b[Ksummary: a\nb\n");
    report.clearStatus();
    report.write("more\n");
    EXPECT_EQ(next(), "more\n");
}

TEST(RunReport, WithoutAStatusLineOnlyTheLinesComeEvenAfterAFailedWrite) {
    std::ostringstream err;
    RunReport report(err);
    report.redraw(LoopClock::time_point() + 1000s, [] { return "status"; });
    report.line("a");
    // A write a signal interrupted leaves the stream failed; the lines after it still come.
    err.setstate(std::ios::badbit);
    report.line("b");
    report.clearStatus();
    EXPECT_EQ(err.str(), "a\nb\n");
}

}  // namespace
