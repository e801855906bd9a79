// The portable kernels: plain code, for every processor (the compiler may still put the lanes
// of one group of centres into the vectors every processor of the target has).
#include <cstddef>
#include <cstdint>

#include "engine/distances.h"
#include "engine/kernels/kernels.h"
#include "engine/kernels/targets.h"
#include "engine/quick_visit.h"

namespace as136::engine {

using std::size_t;

namespace {

// Lanes of kCentreLanes clusters, each its own sum.
void all_distances_portable(const float* x, const Centres& c, double* out) {
  for (size_t l = 0; l < c.stride; l += kCentreLanes) {
    double acc[kCentreLanes] = {};
    for (size_t j = 0; j < c.n; ++j) {
      const double v = x[j];
      const double* row = c.lanes + j * c.stride + l;
      for (size_t lane = 0; lane < kCentreLanes; ++lane) {
        const double d = v - row[lane];
        acc[lane] += d * d;
      }
    }
    for (size_t lane = 0; lane < kCentreLanes; ++lane) out[l + lane] = acc[lane];
  }
}

}  // namespace

size_t portable_next_candidate(const TransferCandidates& c, size_t from, double best) {
  for (size_t l = from; l < c.k; ++l) {
    if (l == c.own || l == c.second) continue;
    if (!c.every_cluster && !(c.step < c.live_until[l])) continue;
    if (!(c.distances[l] >= best / static_cast<double>(c.addition_factor[l]))) return l;
  }
  return c.k;
}

// One visit after another, each as the rule says: a tested visit that its bounds do not
// decide forms both sums in full.
size_t portable_plain_quick_visits(const QuickVisitState& s, size_t first, size_t count,
                                   int64_t first_step, double* to_own) {
  const Centres& c = s.centres;
  for (size_t v = 0; v < count; ++v) {
    const size_t point = first + v;
    const size_t p = static_cast<size_t>(s.IC1[point] - 1);
    const size_t q = static_cast<size_t>(s.IC2[point] - 1);
    const QuickCluster& own_cluster = s.clusters[p + 1];
    const QuickCluster& second_cluster = s.clusters[q + 1];
    const QuickVisit<OneVisit> visit =
        quick_visit<OneVisit>(own_cluster.size != 1, own_cluster.stamp, second_cluster.stamp,
                              first_step + static_cast<int64_t>(v));
    const QuickTables& t = s.tables;
    const bool decided =
        !visit.test || quick_visit_stays<OneVisit>(s.bounds[point].upper, s.bounds[point].lower,
                                                   t.drift[p], t.drift[q], t.own_factor[p],
                                                   t.second_factor[q]);
    if (decided) {
      if (visit.recompute) s.cost_pending[point] = 1;
      continue;
    }
    double own = 0.0, second = 0.0;
    two_distances(s.points + point * c.n, c, p, q, &own, &second);
    if (quick_visit_from_sums(s, point, p, q, visit.recompute, own, second)) {
      *to_own = own;
      return v;
    }
  }
  return count;
}

const Kernels kPortableKernels = {"portable", all_distances_portable, portable_next_candidate,
                                  portable_plain_quick_visits};

}  // namespace as136::engine
