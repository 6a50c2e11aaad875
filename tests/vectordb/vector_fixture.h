#pragma once
// The vector table cases: the shared test server (support/vector_server.h)
// bound as the service's vector database, a direct connection to look at
// it, seeded vectors and the brute-force nearest-neighbour reference.

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hubconfig/config.h"
#include "storage/storage_fixture.h"
#include "support/vector_server.h"

namespace vectortest {

using Vec = std::vector<float>;

class VectorTablesTest : public storagetest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = testvector::DataDir();
    hubconfig::SetForTest("app.storage.data", data_);
    hubconfig::SetForTest("app.vectordb.password", testvector::kPassword);
  }
  // A statement on a connection of the test's own.
  pqxx::result Sql(const std::string& sql) {
    pqxx::connection c("host=" + data_ + "/pgvector/sock user=postgres password=" + testvector::kPassword +
                       " dbname=postgres sslmode=disable");
    pqxx::nontransaction tx(c);
    return tx.exec(sql);
  }
  int64_t Count(const std::string& sql) { return Sql(sql)[0][0].as<int64_t>(); }
  bool TableExists(const std::string& t) { return Count("SELECT count(*) FROM pg_tables WHERE tablename = '" + t + "'") == 1; }
  int64_t Rows(const std::string& t) { return Count("SELECT count(*) FROM " + t); }

  std::string data_;
};

// `n` vectors of `dim` values around `centres` random centres, seeded.
inline std::vector<Vec> Clustered(std::size_t n, std::size_t dim, std::size_t centres, unsigned seed,
                                  float spread = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<Vec> c(centres, Vec(dim));
  for (auto& v : c) {
    for (auto& x : v) x = unit(rng);
  }
  std::vector<Vec> out(n, Vec(dim));
  for (std::size_t i = 0; i < n; ++i) {
    const Vec& base = c[rng() % centres];
    for (std::size_t d = 0; d < dim; ++d) out[i][d] = base[d] + spread * unit(rng);
  }
  return out;
}

inline double L2(const Vec& a, const Vec& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(s);
}

inline double Cosine(const Vec& a, const Vec& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return 1 - dot / std::sqrt(na * nb);
}

struct Hit {
  int64_t id;
  double distance;
};

// The reference answer: candidates nearest first, cut to `limit`.
inline std::vector<Hit> Nearest(std::vector<Hit> all, std::size_t limit) {
  std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
  if (all.size() > limit) all.resize(limit);
  return all;
}

// The server sums in single precision, in its own order: ids must equal the
// reference in order, except where two reference distances lie within
// 1e-5 of each other, and each returned distance must match.
template <class GotHit>
void ExpectSameRanking(const std::vector<GotHit>& got, const std::vector<Hit>& want,
                       const std::function<int64_t(const GotHit&)>& id_of,
                       const std::function<double(int64_t)>& reference_distance) {
  ASSERT_EQ(got.size(), want.size());
  int exact = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    int64_t id = id_of(got[i]);
    if (id == want[i].id) {
      ++exact;
      continue;
    }
    EXPECT_NEAR(reference_distance(id), want[i].distance, 1e-5) << "position " << i << ": got " << id << ", want "
                                                                << want[i].id;
  }
  EXPECT_GT(exact, 0);
}

}  // namespace vectortest
