// Helpers for per-iteration samples: their quantiles, and writing them as a
// JSON array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <vector>

namespace bench
{

// The p-quantile (0..1) of samples, interpolated between neighbours.
inline double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Writes `values` as a JSON array with `decimals` digits after the point.
inline void WriteNumbers(std::ostream& out, const std::vector<double>& values, int decimals)
{
    out << "[";
    char buf[32];
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        std::snprintf(buf, sizeof buf, "%s%.*f", i ? "," : "", decimals, values[i]);
        out << buf;
    }
    out << "]";
}

} // namespace bench
