/*
 * Labels points by density-based clustering on cosine distance. Norms are computed once up front,
 * then each unlabelled core point opens a cluster that grows through the neighbours of its core
 * points. Each neighbour query scans all points, so time grows with the square of their number.
 */
#include "aimanager/dbscan.h"

#include <cmath>
#include <cstddef>

namespace sim::ai {

namespace {

constexpr int64_t kNoise = -1;
constexpr int64_t kUnseen = -2;

double CosineDistance(const std::vector<float>& a, const std::vector<float>& b, double na, double nb) {
  // Also keeps the division below from dividing by zero.
  if (na == 0 || nb == 0) return 1;
  double dot = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return 1 - dot / (na * nb);
}

}  // namespace

std::vector<int64_t> Dbscan(const std::vector<std::vector<float>>& points, double eps, int64_t min_samples) {
  const size_t n = points.size();
  std::vector<double> norms(n);
  for (size_t i = 0; i < n; ++i) {
    double s = 0;
    for (float x : points[i]) s += static_cast<double>(x) * x;
    norms[i] = std::sqrt(s);
  }
  auto neighbours = [&](size_t i) {
    std::vector<size_t> out;
    for (size_t j = 0; j < n; ++j) {
      // A point counts as its own neighbour without measuring, since a zero vector is at distance
      // 1 even from itself.
      if (i == j || CosineDistance(points[i], points[j], norms[i], norms[j]) <= eps) out.push_back(j);
    }
    return out;
  };

  std::vector<int64_t> labels(n, kUnseen);
  int64_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (labels[i] != kUnseen) continue;
    std::vector<size_t> seeds = neighbours(i);
    if (static_cast<int64_t>(seeds.size()) < min_samples) {
      labels[i] = kNoise;
      continue;
    }
    const int64_t cluster = next++;
    labels[i] = cluster;
    // Walks by index because seeds grows inside the loop, which would invalidate iterators.
    for (size_t k = 0; k < seeds.size(); ++k) {
      size_t j = seeds[k];
      if (labels[j] == kNoise) labels[j] = cluster;  // a border point
      if (labels[j] != kUnseen) continue;
      labels[j] = cluster;
      std::vector<size_t> more = neighbours(j);
      if (static_cast<int64_t>(more.size()) >= min_samples) seeds.insert(seeds.end(), more.begin(), more.end());
    }
  }
  return labels;
}

}  // namespace sim::ai
