// /metrics: the families the run's parts give (records/metric_sink.h), gathered at the moment
// of the scrape and written in the Prometheus text format 0.0.4 by prometheus-cpp's own
// serializer.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "records/metric_sink.h"

class MetricsText final : public MetricSink {
  public:
    void family(std::string_view name, std::string_view help, MetricKind kind) override;
    void sample(double value, std::initializer_list<MetricLabel> labels = {}) override;

    const std::vector<prometheus::MetricFamily>& families() const { return families_; }
    // Every family with its HELP and TYPE lines, then its samples.
    std::string text() const;

  private:
    std::vector<prometheus::MetricFamily> families_;
};

// The content type of that text.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
