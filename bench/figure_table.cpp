/*
 * Turns benchmark results into one table of targets and verdicts. A benchmark leaves its numbers
 * in its state through reportRatio or reportAbsolute; the reporter picks them out of the finished
 * runs by the same counter names and files them under the benchmark's function name. Nothing is
 * judged until Finalize, which walks the list from figures(), looks up the runs of each entry,
 * compares one of them with the target and lays out the rows. The overall verdict therefore means
 * something only after Finalize. Progress goes to standard error and the table to the reporter's
 * output stream, so the two can be captured apart.
 */
#include "bench/figure_table.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

namespace tessavine_bench {
namespace {

// These two names link the report functions, which write the counters, to ReportRuns, which looks
// them up. A counter missing under its name is not an error there: the number just stays 0.
constexpr const char* kOurs = "ours";
constexpr const char* kBaseline = "baseline";

// The format must consume exactly one double. Text beyond 63 characters would be cut by snprintf
// rather than overrun the buffer.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Time values come in as nanoseconds and are scaled to the largest unit that keeps them at 1 or
// more: 0.2e6 prints as "200.00 us", 5e6 as "5.00 ms". Byte sizes step by 1024 instead of 1000.
// Used for measured values and absolute targets alike, so both sides of a row read in the same
// style.
std::string withUnit(Unit unit, double value) {
    switch (unit) {
        case Unit::Nanoseconds:
            if (value < 1e3) return formatted("%.0f ns", value);
            if (value < 1e6) return formatted("%.2f us", value / 1e3);
            if (value < 1e9) return formatted("%.2f ms", value / 1e6);
            return formatted("%.2f s", value / 1e9);
        case Unit::EventsPerSecond: return formatted("%.0f events/s", value);
        case Unit::BytesPerEvent: return formatted("%.0f B/event", value);
        case Unit::PerThousandEvents: return formatted("%.2f per 1,000 events", value);
        case Unit::Instructions:
            return value < 1e4 ? formatted("%.0f instr", value) : formatted("%.1fk instr", value / 1e3);
        case Unit::Bytes:
            if (value < 1024 * 1024) return formatted("%.1f KiB", value / 1024);
            return formatted("%.1f MiB", value / (1024 * 1024));
        case Unit::PerSecond: return formatted("%.2f /s", value);
        case Unit::Count: return formatted("%.0f", value);
    }
    // Reached only for a value outside the enumerators. Having no default label lets compilers
    // that check enum switches point out a newly added unit that lacks a case.
    return formatted("%g", value);
}

// One decimal, or two where the target has them (1.15).
std::string ratioText(double ratio) {
    // A target with a single decimal becomes a whole number when multiplied by ten: 2.0 gives 20
    // and prints "2.0x", while 1.15 gives 11.5, differs from its truncation 11, and prints
    // "1.15x".
    const double tenths = ratio * 10;
    return formatted(tenths == static_cast<double>(static_cast<long>(tenths)) ? "%.1fx" : "%.2fx", ratio);
}

// Ratio targets are plain factors and ignore the figure's unit; absolute ones are formatted in it.
// For Checked the target number is not read at all, which is why those entries can carry 0.
std::string targetText(const Figure& figure) {
    switch (figure.kind) {
        case Target::RatioAtMost: return "<= " + ratioText(figure.target);
        case Target::RatioAtLeast: return ">= " + ratioText(figure.target);
        case Target::AbsoluteUnder: return "< " + withUnit(figure.unit, figure.target);
        case Target::AbsoluteAtMost: return "<= " + withUnit(figure.unit, figure.target);
        case Target::Checked: return "each once";
    }
    return "?";
}

// Each width must be at least the size of its cell. The subtraction is unsigned, so a narrower
// width would wrap round to a huge padding length. Sizes are counted in bytes, so columns line up
// only for text with one byte per character.
void printRow(std::ostream& out, const std::vector<std::string>& cells,
              const std::vector<std::size_t>& widths) {
    out << "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out << cells[i] << std::string(widths[i] - cells[i].size(), ' ') << (i + 1 < cells.size() ? " | " : " |");
    }
    out << '\n';
}

}  // namespace

// The first string of each entry has to equal the benchmark's function name, since that is the key
// Finalize looks up. Results of a benchmark not listed here are collected but get no row. Absolute
// time targets are written in nanoseconds, so 50e6 means 50 ms.
const std::vector<Figure>& figures() {
    static const std::vector<Figure> all = {
        {"host_call_cost", "host-call cost (median)", Unit::Nanoseconds, Target::RatioAtMost, 2.0},
        {"host_call_paced_held", "host call vs parse, a call a millisecond, gate holding (median)",
         Unit::Nanoseconds, Target::RatioAtMost, 1.3},
        {"host_call_paced_open", "host call vs parse, a call a millisecond, gate open (median)",
         Unit::Nanoseconds, Target::RatioAtMost, 2.0},
        {"host_call_cost_slow_server", "host-call cost, slow server (p99)", Unit::Nanoseconds,
         Target::RatioAtMost, 5.0},
        {"host_call_instructions_held", "host call vs parse, gate holding (instructions)",
         Unit::Instructions, Target::RatioAtMost, 1.10},
        {"host_call_instructions_open", "host call vs parse, gate open (instructions)",
         Unit::Instructions, Target::RatioAtMost, 1.25},
        {"delivery_throughput", "delivery, endpoint closing connections (5,000 events)",
         Unit::EventsPerSecond, Target::RatioAtLeast, 0.9},
        {"delivery_keep_alive", "delivery, endpoint keeping connections (5,000 events)",
         Unit::EventsPerSecond, Target::RatioAtLeast, 0.9},
        {"delivery_bare_loop_rtt2ms", "bare libcurl loop, one at a time, 2 ms round trip (the link's limit)",
         Unit::EventsPerSecond, Target::Checked, 0},
        {"delivery_window1_rtt2ms", "delivery, window 1, 2 ms round trip, vs 1 / round trip",
         Unit::EventsPerSecond, Target::RatioAtLeast, 0.9},
        {"delivery_window8_rtt2ms", "delivery, window 8 (HTTP/1.1), 2 ms round trip, vs 8 / round trip",
         Unit::EventsPerSecond, Target::RatioAtLeast, 0.8},
        {"delivery_bare_loop_rtt20ms", "bare libcurl loop, one at a time, 20 ms round trip (the link's limit)",
         Unit::EventsPerSecond, Target::Checked, 0},
        {"delivery_window1_rtt20ms", "delivery, window 1, 20 ms round trip, vs 1 / round trip",
         Unit::EventsPerSecond, Target::RatioAtLeast, 0.9},
        {"delivery_window8_rtt20ms", "delivery, window 8 (HTTP/1.1), 20 ms round trip, vs 8 / round trip",
         Unit::EventsPerSecond, Target::RatioAtLeast, 0.8},
        {"worker_instructions", "worker vs bare libcurl loop, per delivered event (instructions)",
         Unit::Instructions, Target::RatioAtMost, 1.15},
        {"delivery_connections", "connections opened, endpoint keeping them", Unit::PerThousandEvents,
         Target::AbsoluteAtMost, 2},
        {"outage_recovery", "outage 5 s, 1,000 events: recovery to last delivery", Unit::Nanoseconds,
         Target::Checked, 0},
        {"json_overhead", "JSON overhead (10 KB, median)", Unit::Nanoseconds, Target::RatioAtMost, 1.5},
        {"backup_save", "backup save vs durable write (10,000 events)", Unit::Nanoseconds,
         Target::RatioAtMost, 1.5},
        {"backup_load", "backup load (10,000 events)", Unit::Nanoseconds, Target::RatioAtMost, 2.0},
        {"store_host_call_during_save", "host call during log writes and flushes, 100,000 held (longest)",
         Unit::Nanoseconds, Target::AbsoluteAtMost, 0.5e6},
        {"store_init_with_backup", "InitTracker on the host's thread, 4 MB backup (median)", Unit::Nanoseconds,
         Target::AbsoluteAtMost, 5e6},
        {"store_game_loop", "game loop 60 fps, endpoint refused, saves every second (longest call)",
         Unit::Nanoseconds, Target::AbsoluteAtMost, 1e6},
        {"queued_event_memory", "queued-event memory (100,000 held)", Unit::BytesPerEvent,
         Target::RatioAtMost, 3.0},
        {"host_call_burst_refused", "burst of 10^6 host calls, endpoint refused (longest call)",
         Unit::Nanoseconds, Target::AbsoluteUnder, 1e6},
        {"host_thread_futex_held", "futex calls of the host thread over 1,000 held events", Unit::Count,
         Target::AbsoluteAtMost, 0},
        {"outage_memory", "10^6 events, endpoint refused: RSS growth vs the kept entries' bytes", Unit::Bytes,
         Target::RatioAtMost, 1.5},
        {"outage_disk_writes", "10^6 events, endpoint refused: bytes written per event vs the entry",
         Unit::BytesPerEvent, Target::RatioAtMost, 1.5},
        {"restore_host_call", "restore of a 63 MB backup: longest SendEvent meanwhile", Unit::Nanoseconds,
         Target::AbsoluteUnder, 1e6},
        {"restore_memory", "restore of a 63 MB backup: RSS after the load vs the file", Unit::Bytes,
         Target::RatioAtMost, 2.5},
        {"restore_linear", "restore time, 40,000 events vs 4 x 10,000", Unit::Nanoseconds,
         Target::RatioAtMost, 1.3},
        {"idle_cpu", "idle CPU, nothing queued (per 10 s, over 30 s)", Unit::Nanoseconds,
         Target::AbsoluteAtMost, 0.2e6},
        {"idle_wakeups", "idle 30 s, nothing queued: wake-ups of the plug-in's threads", Unit::PerSecond,
         Target::AbsoluteAtMost, 0.1},
        {"unload", "unload (dlclose)", Unit::Nanoseconds, Target::AbsoluteUnder, 50e6},
        {"unload_stalled", "unload, stalled endpoint, 100 ready (all saved)", Unit::Nanoseconds,
         Target::AbsoluteAtMost, 3e9},
        {"reinit_stalled", "re-init, stalled endpoint (slowest of 15)", Unit::Nanoseconds,
         Target::AbsoluteAtMost, 50e6},
    };
    return all;
}

// Assigning a plain double creates a counter without rate or averaging flags, so the library does
// not divide it by time or iterations and the reporter gets the number as given.
void reportRatio(benchmark::State& state, double ours, double baseline) {
    state.counters[kOurs] = ours;
    state.counters[kBaseline] = baseline;
}

void reportAbsolute(benchmark::State& state, double ours) { state.counters[kOurs] = ours; }

// Returning true tells the library to go ahead with the benchmarks; false would stop it before the
// first one. The load average may be absent, hence the check before front().
bool FigureTableReporter::ReportContext(const Context& context) {
    std::cerr << "tessavine bench: " << context.cpu_info.num_cpus << " CPUs";
    if (!context.cpu_info.load_avg.empty()) {
        std::cerr << ", load average " << formatted("%.2f", context.cpu_info.load_avg.front());
    }
    std::cerr << '\n';
    return true;
}

void FigureTableReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // With repetitions the library also passes aggregates such as mean and standard deviation.
        // They must stay out, or they would count as further measurements when the median is
        // picked.
        if (run.run_type != Run::RT_Iteration) continue;
        // The function name alone, without suffixes such as the iteration count, is what matches
        // the names in figures(). Repetitions thus gather in one list.
        const std::string& name = run.run_name.function_name;
        Result result;
        // A failed run is still stored, with its numbers left at 0, so that Finalize can show the
        // failure instead of treating the figure as not run.
        if (run.error_occurred) {
            result.error = run.error_message;
        } else {
            auto ours = run.counters.find(kOurs);
            auto baseline = run.counters.find(kBaseline);
            if (ours != run.counters.end()) result.ours = ours->second.value;
            if (baseline != run.counters.end()) result.baseline = baseline->second.value;
        }
        results_[name].push_back(result);
        std::cerr << "  " << name << (result.error.empty() ? " done" : " failed: " + result.error)
                  << '\n';
    }
}

void FigureTableReporter::Finalize() {
    const std::vector<std::string> head = {"figure", "ours", "baseline", "ratio", "target", "holds"};
    std::vector<std::vector<std::string>> rows;
    for (const Figure& figure : figures()) {
        auto found = results_.find(figure.benchmark);
        // A benchmark that did not run, for instance because it was filtered out, gets no row and
        // leaves the overall verdict alone.
        if (found == results_.end()) continue;
        // A copy, because the sorting below would otherwise reorder the collected results.
        std::vector<Result> results = found->second;
        const bool ratio = figure.kind == Target::RatioAtMost || figure.kind == Target::RatioAtLeast;
        auto value = [&](const Result& r) {
            return ratio ? (r.baseline > 0 ? r.ours / r.baseline : 0.0) : r.ours;
        };

        // A single failed repetition fails the whole figure, even if the others succeeded. This
        // has to come before the sorting, as a failed run's zeros would take part in choosing the
        // median.
        auto failed = std::find_if(results.begin(), results.end(),
                                   [](const Result& r) { return !r.error.empty(); });
        if (failed != results.end()) {
            rows.push_back({figure.label, "error: " + failed->error, "", "", targetText(figure), "NO"});
            allHold_ = false;
            continue;
        }
        // Over repetitions, the one with the median figure stands for all.
        std::sort(results.begin(), results.end(),
                  [&](const Result& a, const Result& b) { return value(a) < value(b); });
        // The list is never empty, since an entry in the map is created together with its first
        // result. For an even count this takes the upper of the two middle runs: of 1.1, 1.2, 1.3
        // and 1.4, index 2 gives 1.3. Taking a whole run keeps the row's two values and its ratio
        // consistent with each other.
        const Result& chosen = results[results.size() / 2];
        const double figureValue = value(chosen);
        bool holds = false;
        // The comparison uses the unrounded figure, so a ratio of 1.304 against a target of 1.3
        // shows as "1.30" and still gets "NO".
        switch (figure.kind) {
            case Target::RatioAtMost: holds = figureValue <= figure.target; break;
            case Target::RatioAtLeast: holds = figureValue >= figure.target; break;
            case Target::AbsoluteUnder: holds = figureValue < figure.target; break;
            case Target::AbsoluteAtMost: holds = figureValue <= figure.target; break;
            // Failed runs were dealt with above, so getting here means the benchmark finished
            // without reporting an error.
            case Target::Checked: holds = true; break;
        }
        allHold_ = allHold_ && holds;
        rows.push_back({figure.label, withUnit(figure.unit, chosen.ours),
                        ratio ? withUnit(figure.unit, chosen.baseline) : "-",
                        ratio ? formatted("%.2f", figureValue) : "-", targetText(figure),
                        holds ? "yes" : "NO"});
    }

    // Widths start from the headings and grow to the longest cell. Indexing by cell position
    // relies on every row having as many cells as the head, so a new column must be added to the
    // head, the error row and the normal row together.
    std::vector<std::size_t> widths;
    for (const std::string& cell : head) widths.push_back(cell.size());
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::ostream& out = GetOutputStream();
    printRow(out, head, widths);
    std::vector<std::string> rule;
    // The dashes fill each column exactly, so the separator can go through printRow like any other
    // row, and the output reads as a Markdown table.
    for (std::size_t width : widths) rule.push_back(std::string(width, '-'));
    printRow(out, rule, widths);
    for (const auto& row : rows) printRow(out, row, widths);
    out.flush();
}

}  // namespace tessavine_bench
