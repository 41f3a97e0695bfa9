#pragma once
// What several benchmarks share: one fixture per process, made on first use
// and released while the application object still exists (the context shuts
// down and its temporary data folder goes with it), and the median and
// slowest of timed steps.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <vector>

namespace kalivra::bench {

template <class T>
T& shared_fixture() {
    static T* made = nullptr;
    if (!made) {
        made = new T;
        qAddPostRoutine([] {
            delete made;
            made = nullptr;
        });
    }
    return *made;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `step` once per iteration, in milliseconds.
template <class F>
std::vector<double> time_each(benchmark::State& state, F step) {
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        step();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

inline double slowest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace kalivra::bench
