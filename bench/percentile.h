// The p-quantile (0..1) of samples, interpolated between neighbours.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench
{

inline double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // With four samples and p = 0.5, pos is 1.5, so the result lies halfway between v[1] and v[2].
    const double pos = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    // Keeps hi in range when p is 1.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

} // namespace bench
