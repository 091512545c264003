/*
 * Collects metric families in memory and has the Prometheus serializer write them out as text.
 * Order matters: family() opens a family, and each sample() joins the one opened last. text()
 * changes nothing, so it can be called again.
 */
#include "web/metrics_text.h"

#include <prometheus/text_serializer.h>

#include <sstream>

void MetricsText::family(std::string_view name, std::string_view help, MetricKind kind) {
    prometheus::MetricFamily family;
    family.name = std::string(name);
    family.help = std::string(help);
    family.type = kind == MetricKind::Counter ? prometheus::MetricType::Counter
                                              : prometheus::MetricType::Gauge;
    families_.push_back(std::move(family));
}

void MetricsText::sample(double value, std::initializer_list<MetricLabel> labels) {
    // A sample that comes before any family has nowhere to go and is dropped.
    if (families_.empty()) return;
    prometheus::MetricFamily& family = families_.back();
    prometheus::ClientMetric metric;
    for (const MetricLabel& label : labels) {
        metric.label.push_back({std::string(label.name), std::string(label.value)});
    }
    // The value goes into the member that matches the family's type, since the serializer picks
    // the member to print by that type.
    if (family.type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
}

std::string MetricsText::text() const {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families_);
    return out.str();
}
