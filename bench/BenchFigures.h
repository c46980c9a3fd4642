#pragma once

// Figures of the engine benchmarks: milliseconds of the steady clock and medians of runs.

#include <algorithm>
#include <chrono>
#include <vector>

namespace BenchFigures
{
    inline double Ms(std::chrono::steady_clock::duration d)
    {
        return std::chrono::duration<double, std::milli>(d).count();
    }

    // The upper median; 0 for no runs.
    inline double Median(std::vector<double> v)
    {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
}
