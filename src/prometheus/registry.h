// A small metrics registry with the Prometheus text exposition format 0.0.4.
//
// Counters, gauges and histograms with labels; series are created on first
// use. Every metric is safe to update from any thread, and an update takes no
// lock once its series exists. Start-up owns the one
// registry of the service and hands it to the recorder, the exposition handler
// and the process collector.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hash_table.h"

namespace mno::prometheus {

enum class Kind { Counter, Gauge, Histogram };

// The label values of one series, in the order of the family's label names.
using Labels = std::initializer_list<std::string_view>;

// One series of a family. Updates take no lock: every value is an atomic, so
// that recording a request never waits for another thread or for a scrape. A
// reference stays valid as long as its family.
class Series {
  public:
    Series(std::vector<std::string> labelValues, const std::vector<double>* bounds);

    // Counter or gauge.
    void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    void Set(double value) { value_.store(value, std::memory_order_relaxed); }
    // Histogram: one observation.
    void Observe(double value);

    // What a scrape writes, read value by value: a histogram's count is the
    // sum of the bucket counts read, so that the +Inf bucket and the count agree.
    struct Snapshot {
        std::vector<std::string> labelValues;
        double value = 0;                    // counter or gauge
        std::vector<std::uint64_t> buckets;  // histogram: per-bucket (not cumulative) counts
        double sum = 0;
        std::uint64_t count = 0;
    };
    Snapshot Read() const;

  private:
    const std::vector<std::string> labelValues_;
    const std::vector<double>* bounds_;  // the family's; empty unless a histogram
    std::atomic<double> value_{0};
    // Per bucket, then one more for the observations above the last bound.
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    std::atomic<double> sum_{0};
};

class Family {
  public:
    Family(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
           std::vector<double> buckets = {});

    // The series of these label values, made on first use (under the family's
    // lock); the reference stays valid as long as the family.
    Series& At(Labels labelValues);

    // Counter or gauge: adds delta to the series of these label values.
    void Add(Labels labelValues, double delta) { At(labelValues).Add(delta); }
    void Set(Labels labelValues, double value) { At(labelValues).Set(value); }
    // Histogram: one observation.
    void Observe(Labels labelValues, double value) { At(labelValues).Observe(value); }

    // Appends the family's text; the series are read under the lock and
    // written after it is released.
    void Expose(std::string& out) const;
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
    std::string help_;
    Kind kind_;
    std::vector<std::string> labelNames_;
    std::vector<double> bounds_;
    mutable std::mutex mu_;  // guards the map series_, not the values of its series
    // Found by their label values joined into one key; the lookup takes a view,
    // so that finding an existing series allocates nothing. The map's nodes do
    // not move, so references to its series stay valid.
    std::unordered_map<std::string, Series, StringHash, std::equal_to<>> series_;
};

class Registry {
  public:
    std::shared_ptr<Family> Register(std::shared_ptr<Family> family);
    // The whole exposition, families sorted by name; collectors run first.
    std::string Expose() const;
    void AddCollector(std::function<void(Registry&)> collector);

  private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Family>> families_;
    std::vector<std::function<void(Registry&)>> collectors_;
};

// Registers the process metrics (CPU, descriptors, memory, start time) and the
// collector that reads them from the system before each exposition. When the
// system's statistics cannot be read, those metrics are left out and
// onReadError hears why, the first time.
void AddProcessCollector(Registry& registry, std::function<void(std::string_view)> onReadError = {});

// Label-value text for the exposition: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
std::string FormatValue(double v);

}  // namespace mno::prometheus
