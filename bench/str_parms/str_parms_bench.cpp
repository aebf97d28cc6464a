// SPDX-License-Identifier: Apache-2.0
// Parse + print + destroy of parameter sets, side by side with a plain
// std::string_view split into std::map<std::string, std::string> (parse and
// destroy only) and with one memchr pass over the same bytes.
//
//   build/release/bench/str_parms_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
//
// "ns/entry" is the time per entry of the text; compare StrParms with
// SplitMap of the same shape, order and size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osal/str_parms.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries whose printed text fits the 255 characters a set can print.
// "short": one-character keys and values (64 of them make 255 characters);
// "typical": ten-character keys with four-character values.
Entries MakeEntries(const std::string &shape, int n)
{
    // Holds 64 distinct characters, one key each for the "short" shape, so n must not exceed 64
    // there. They are not in byte order: '-' comes last here but sorts before '0'.
    static const char kKeyChars[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
    Entries entries;
    for (int i = 0; i < n; ++i) {
        if (shape == "short") {
            // The value is a digit picked by (i * 7) % 10: i = 3 gives 21 % 10 = 1, so the entry
            // is "3=1".
            entries.emplace_back(std::string(1, kKeyChars[i]), std::string(1, kKeyChars[(i * 7) % 10]));
        } else {
            // Adding 100 and dropping the first digit pads with a zero: i = 7 gives "107", then
            // "07" and the key "param_07_x". Keys keep ten characters up to i = 99.
            const std::string index = std::to_string(100 + i).substr(1);  // two digits
            // % binds before the outer +, so the value stays in 1000 to 9999, four digits: i = 7
            // gives 1000 + 259 = 1259. Sixteen such entries of 15 characters plus 15 separators
            // make 255.
            entries.emplace_back("param_" + index + "_x", std::to_string(1000 + i * 37 % 9000));
        }
    }
    return entries;
}

// Writes ';' between entries and none at the end. The result serves both as input text and, for
// sorted entries, as the expected printout.
std::string Join(const Entries &entries)
{
    std::string text;
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i == 0 ? "" : ";") + entries[i].first + "=" + entries[i].second;
    }
    return text;
}

// Cuts one segment off the front of the view per pass; characters are copied only when a key and
// value go into the map.
std::map<std::string, std::string> SplitIntoMap(std::string_view text)
{
    std::map<std::string, std::string> map;
    while (!text.empty()) {
        const size_t semi = text.find(';');
        const std::string_view segment = text.substr(0, semi);
        // With no ';' left the view becomes empty, which ends the loop after this last segment. A
        // trailing ';' also leaves an empty view.
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        if (segment.empty()) {
            continue;
        }
        // The first '=' splits the segment, so "a=b=c" gives key "a" and value "b=c"; without '='
        // the whole segment is the key and the value is empty.
        const size_t eq = segment.find('=');
        const std::string_view key = segment.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
        // A repeated key keeps its last value.
        map.insert_or_assign(std::string(key), std::string(value));
    }
    return map;
}

// Call after the timing loop, once iterations() holds the full count. The rate is entries per
// second and kInvert turns it into seconds per entry: 1000 iterations of 16 entries in 160 us give
// 1e8 per second, hence 10 ns.
void SetPerEntry(benchmark::State &state, int n)
{
    state.counters["ns/entry"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BenchStrParms(benchmark::State &state, const std::string &text, const std::string &printed, int n)
{
    // The behaviour under measurement: the set prints back as expected.
    StrParms *check = StrParmsCreateStr(text.c_str());
    char *checkText = StrParmsToStr(check);
    // The null test must come first, as comparing a std::string with a null pointer is undefined.
    // The result is taken before checkText is freed.
    const bool ok = checkText != nullptr && printed == checkText;
    std::free(checkText);
    StrParmsDestroy(check);
    if (!ok) {
        state.SkipWithError("the set does not print back as expected");
        return;
    }
    for (auto _ : state) {
        StrParms *parms = StrParmsCreateStr(text.c_str());
        char *out = StrParmsToStr(parms);
        benchmark::DoNotOptimize(out);
        std::free(out);
        StrParmsDestroy(parms);
    }
    SetPerEntry(state, n);
}

void BenchSplitMap(benchmark::State &state, const std::string &text, int n)
{
    // A duplicate key would shrink the map below n, and the time would then be divided by entries
    // that were never stored.
    if (SplitIntoMap(text).size() != static_cast<size_t>(n)) {
        state.SkipWithError("the split lost entries");
        return;
    }
    for (auto _ : state) {
        auto map = SplitIntoMap(text);
        benchmark::DoNotOptimize(map);
    }
    SetPerEntry(state, n);
}

void BenchMemchr(benchmark::State &state, const std::string &text, int n)
{
    for (auto _ : state) {
        size_t count = 0;
        const char *p = text.data();
        const char *end = p + text.size();
        // Ends when no ';' remains, including at p == end, where the length is 0. Four entries
        // give a count of 3, but the last segment is scanned too, so dividing by n still fits.
        while (const void *semi = std::memchr(p, ';', end - p)) {
            ++count;
            p = static_cast<const char *>(semi) + 1;
        }
        benchmark::DoNotOptimize(count);
    }
    SetPerEntry(state, n);
}

void RegisterAll()
{
    struct Shape {
        const char *name;
        std::vector<int> sizes;
    };
    // The largest size of each shape, 64 and 16, fills the 255 characters exactly; larger ones
    // would make the printout check in BenchStrParms fail.
    const Shape shapes[] = {{"short", {4, 16, 64}}, {"typical", {4, 16}}};
    for (const Shape &shape : shapes) {
        for (int n : shape.sizes) {
            Entries sorted = MakeEntries(shape.name, n);
            // Pairs compare by key first, in byte order, which is the order the printout is
            // checked against: short/64 starts "-=1;0=0;1=7".
            std::sort(sorted.begin(), sorted.end());
            Entries shuffled = sorted;
            // The fixed seed repeats the same shuffle on every run, so results stay comparable.
            std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));
            const std::string printed = Join(sorted);
            // Pointers avoid copying the entry lists. They are used within this pass only; the
            // registered benchmarks keep their own copies of text and printed.
            for (const auto &[order, entries] : {std::pair{"shuffled", &shuffled}, std::pair{"sorted", &sorted}}) {
                const std::string text = Join(*entries);
                const std::string suffix =
                    std::string("/") + shape.name + "/" + order + "/" + std::to_string(n);
                benchmark::RegisterBenchmark(("StrParms" + suffix).c_str(), BenchStrParms, text, printed, n);
                benchmark::RegisterBenchmark(("SplitMap" + suffix).c_str(), BenchSplitMap, text, n);
                benchmark::RegisterBenchmark(("Memchr" + suffix).c_str(), BenchMemchr, text, n);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Has to precede RunSpecifiedBenchmarks, which runs only what is registered by then.
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
