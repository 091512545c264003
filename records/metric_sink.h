// A run's figures as monitoring reads them. Each part of the run names its own families and
// gives their values as they stand, taken from the counters it keeps anyway, so that nothing is
// counted twice and nothing is kept for monitoring alone. Whoever asks (the web server's
// /metrics) writes them in its own format.
#pragma once

#include <initializer_list>
#include <string_view>

enum class MetricKind { Counter, Gauge };

struct MetricLabel {
    std::string_view name;
    std::string_view value;
};

class MetricSink {
  public:
    // A family; the samples that follow belong to it, until the next family. Names follow
    // the Prometheus conventions: counters end in _total, units are base units.
    virtual void family(std::string_view name, std::string_view help, MetricKind kind) = 0;
    // Labels are few and bounded: a reader, an antenna, a location, never an EPC.
    virtual void sample(double value, std::initializer_list<MetricLabel> labels = {}) = 0;

  protected:
    ~MetricSink() = default;
};
