#pragma once
// DBSCAN over cosine distance (1 - cos), as the cluster service runs it.
// Pure; safe from any thread.

#include <cstdint>
#include <vector>

namespace sim::ai {

// One label per point: clusters are numbered 0, 1, ... in the order their
// first core point appears; -1 is noise. A point is a core point when at
// least `min_samples` points (itself included) lie within `eps` of it. A
// zero vector is at distance 1 from everything.
std::vector<int64_t> Dbscan(const std::vector<std::vector<float>>& points, double eps, int64_t min_samples);

}  // namespace sim::ai
