/*
 * Stores metric values and writes them in the Prometheus text format. A Registry holds families, a
 * Family maps label values to Series, and a Series keeps its numbers in atomics, so updating one
 * takes no family lock. A scrape runs the collectors first, which refresh values such as the
 * process statistics, and then each family copies its series and formats the copies. References
 * from Family::At are kept by callers, so a series must neither move nor be erased while its
 * family lives.
 */
#include "prometheus/registry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/process.h"

namespace mno::prometheus {
namespace {

// Only backslash and newline are escaped: a raw newline would end the HELP line early, while
// quotes are ordinary characters there, unlike in a label value.
std::string EscapeHelp(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The series key of these label values, built in a buffer of the calling
// thread that keeps its capacity.
std::string_view SeriesKey(Labels values) {
    // The returned view points into this buffer and is good only until the next call on the same
    // thread, so At copies it when it inserts.
    thread_local std::string key;
    key.clear();
    for (const auto v : values) {
        key.append(v);
        // The end mark keeps values apart: without it {"ab", "c"} and {"a", "bc"} would both give
        // "abc". The byte 0xFF does not occur in valid UTF-8 text.
        key += '\xff';
    }
    return key;
}

}  // namespace

// Works in one pass, so the backslashes it adds are not escaped again. A quote left as it is would
// end the label value early.
std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string FormatValue(double v) {
    // The format spells these values its own way, where fmt would write "inf" and "nan".
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (std::isnan(v)) return "NaN";
    return fmt::format("{}", v);
}

// The bounds must ascend and leave out infinity, since Expose adds the "+Inf" bucket itself.
Family::Family(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
               std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      labelNames_(std::move(labelNames)),
      bounds_(std::move(buckets)) {}

// Keeps the pointer to the bounds without copying them, so they must outlive the series. A
// histogram gets one slot more than it has bounds, for values above the last one; with no bounds
// there are no slots, which marks a counter or gauge.
Series::Series(std::vector<std::string> labelValues, const std::vector<double>* bounds)
    : labelValues_(std::move(labelValues)),
      bounds_(bounds),
      buckets_(bounds->empty() ? nullptr
                               : std::make_unique<std::atomic<std::uint64_t>[]>(bounds->size() + 1)) {}

void Series::Observe(double value) {
    if (!buckets_) return;
    // Finds the first bound not below the value, so a bound belongs to its own bucket. With bounds
    // 0.005, 0.01 and 0.025, the value 0.01 goes to slot 1, 0.02 to slot 2 and 3 to the extra slot
    // 3.
    const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), value) -
                                                 bounds_->begin());
    // Each slot holds only its own values; the running totals are made in Expose, so an
    // observation touches one slot and the sum.
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

Series::Snapshot Series::Read() const {
    Snapshot s;
    s.labelValues = labelValues_;
    s.value = value_.load(std::memory_order_relaxed);
    if (buckets_) {
        s.buckets.resize(bounds_->size());
        // Runs one past the bounds: the extra slot has no entry in the snapshot's buckets and
        // shows only in the count. Adding up the count from the same loads keeps it from falling
        // below the bucket totals while other threads observe. The sum is loaded separately and
        // may differ by observations in progress.
        for (std::size_t b = 0; b <= bounds_->size(); ++b) {
            const auto n = buckets_[b].load(std::memory_order_relaxed);
            if (b < bounds_->size()) s.buckets[b] = n;
            s.count += n;
        }
        s.sum = sum_.load(std::memory_order_relaxed);
    }
    return s;
}

// Finds the series of these label values or makes it. Pass one value for each label name, in the
// order the names were declared, because Expose reads the values by that position.
Series& Family::At(Labels labelValues) {
    const auto key = SeriesKey(labelValues);
    std::lock_guard lock(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) {
        // Static because the series keeps a pointer to its bounds.
        static const std::vector<double> kNoBounds;
        it = series_
                 .try_emplace(std::string(key),
                              std::vector<std::string>(labelValues.begin(), labelValues.end()),
                              kind_ == Kind::Histogram ? &bounds_ : &kNoBounds)
                 .first;
    }
    return it->second;
}

void Family::Expose(std::string& out) const {
    // The series are copied under the lock and formatted outside it, so that a
    // scrape never holds up the requests that update them.
    std::vector<Series::Snapshot> snapshot;
    {
        std::lock_guard lock(mu_);
        snapshot.reserve(series_.size());
        for (const auto& [key, s] : series_) snapshot.push_back(s.Read());
    }
    // A family without series writes nothing, not even its HELP and TYPE lines.
    if (snapshot.empty()) return;
    out += fmt::format("# HELP {} {}\n", name_, EscapeHelp(help_));
    out += fmt::format("# TYPE {} {}\n", name_,
                       kind_ == Kind::Counter ? "counter"
                       : kind_ == Kind::Gauge ? "gauge"
                                              : "histogram");
    // Labels are written sorted by name, series sorted by their label values in that order.
    std::vector<std::size_t> order(labelNames_.size());
    // Holds positions, not names, so that values can be read in sorted order without moving them:
    // for service, handler, method, code it becomes 3, 1, 2, 0.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return labelNames_[a] < labelNames_[b]; });
    std::sort(snapshot.begin(), snapshot.end(), [&](const Series::Snapshot& a, const Series::Snapshot& b) {
        for (const auto i : order) {
            if (a.labelValues[i] != b.labelValues[i]) return a.labelValues[i] < b.labelValues[i];
        }
        return false;
    });
    // Builds the label part of a line, or nothing at all when there are no labels. The extra text
    // is already escaped and goes last, which places "le" after the family's own labels.
    const auto labels = [&](const Series::Snapshot& s, std::string_view extra) {
        std::string l;
        for (const auto i : order) {
            if (!l.empty()) l += ',';
            l += labelNames_[i] + "=\"" + EscapeLabelValue(s.labelValues[i]) + "\"";
        }
        if (!extra.empty()) {
            if (!l.empty()) l += ',';
            l += extra;
        }
        return l.empty() ? std::string() : "{" + l + "}";
    };
    for (const auto& s : snapshot) {
        if (kind_ != Kind::Histogram) {
            out += name_ + labels(s, "") + " " + FormatValue(s.value) + "\n";
            continue;
        }
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < bounds_.size(); ++b) {
            // Buckets are written cumulatively: slots of 2, 0 and 3 give 2, 2 and 5. If the extra
            // slot holds 1, the "+Inf" line and the count both say 6.
            cumulative += s.buckets[b];
            out += name_ + "_bucket" + labels(s, "le=\"" + FormatValue(bounds_[b]) + "\"") + " " +
                   std::to_string(cumulative) + "\n";
        }
        out += name_ + "_bucket" + labels(s, "le=\"+Inf\"") + " " + std::to_string(s.count) + "\n";
        out += name_ + "_sum" + labels(s, "") + " " + FormatValue(s.sum) + "\n";
        out += name_ + "_count" + labels(s, "") + " " + std::to_string(s.count) + "\n";
    }
}

// Keeps the families sorted by name, so the output order does not depend on the order of
// registration. Families are not merged, so register each name once.
std::shared_ptr<Family> Registry::Register(std::shared_ptr<Family> family) {
    std::lock_guard lock(mu_);
    families_.push_back(family);
    std::sort(families_.begin(), families_.end(),
              [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    return family;
}

void Registry::AddCollector(std::function<void(Registry&)> collector) {
    std::lock_guard lock(mu_);
    collectors_.push_back(std::move(collector));
}

std::string Registry::Expose() const {
    std::vector<std::function<void(Registry&)>> collectors;
    std::vector<std::shared_ptr<Family>> families;
    {
        std::lock_guard lock(mu_);
        collectors = collectors_;
    }
    // Run without the lock, because a collector gets the registry and may call Register, which
    // takes it.
    for (const auto& c : collectors) c(const_cast<Registry&>(*this));
    {
        std::lock_guard lock(mu_);
        // Copied after the collectors ran, so that a family one of them registers is in the same
        // scrape.
        families = families_;
    }
    std::string out;
    for (const auto& f : families) f->Expose(out);
    return out;
}

// Registers the process families once and adds a collector that refreshes them at each scrape. The
// registry is used by reference only during this call; the collector owns its families.
void AddProcessCollector(Registry& r, std::function<void(std::string_view)> onReadError) {
    auto gauge = [&r](const char* name, const char* help) {
        return r.Register(std::make_shared<Family>(name, help, Kind::Gauge, std::vector<std::string>{}));
    };
    auto cpu = r.Register(std::make_shared<Family>("process_cpu_seconds_total",
                                                   "Total user and system CPU time spent in seconds.",
                                                   Kind::Counter, std::vector<std::string>{}));
    auto maxFds = gauge("process_max_fds", "Maximum number of open file descriptors.");
    auto openFds = gauge("process_open_fds", "Number of open file descriptors.");
    auto rss = gauge("process_resident_memory_bytes", "Resident memory size in bytes.");
    auto start =
        gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
    auto vms = gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.");
    // Shared because Expose copies the collectors for each scrape, so a flag stored in the closure
    // itself would be lost with the copy. Atomic because scrapes may overlap.
    auto told = std::make_shared<std::atomic<bool>>(false);
    r.AddCollector([=](Registry&) {
        const auto s = platform::ReadProcessStats();
        // The exchange comes last, so the flag is used up only when there is an error and someone
        // to tell; later errors stay silent.
        if (!s.error.empty() && onReadError && !told->exchange(true)) onReadError(s.error);
        // Set rather than added, as the reading is already a total. A statistic that is missing
        // keeps its last value, or stays out of the output if it was never read.
        if (s.cpuSeconds) cpu->Set({}, *s.cpuSeconds);
        if (s.maxFds) maxFds->Set({}, *s.maxFds);
        if (s.openFds) openFds->Set({}, *s.openFds);
        if (s.residentBytes) rss->Set({}, *s.residentBytes);
        if (s.startTimeSeconds) start->Set({}, *s.startTimeSeconds);
        if (s.virtualBytes) vms->Set({}, *s.virtualBytes);
    });
}

}  // namespace mno::prometheus
