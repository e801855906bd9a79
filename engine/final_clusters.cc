#include "engine/final_clusters.h"

#include <algorithm>
#include <cstddef>

namespace as136::engine {
namespace {

using std::size_t;

// Taking one coordinate of every point reads one value per point, a cache line apart once a
// point is longer than one: so the coordinates are copied a block of columns at a time into the
// workspace's column buffer, each block with one pass over the points.
void final_sums_of_squares(Workspace& ws, const float* points) {
  const size_t m = static_cast<size_t>(std::max(ws.m(), 0));
  const size_t n = static_cast<size_t>(std::max(ws.n(), 0));
  const float* ct = ws.centre_rows();
  const size_t block = ws.column_buffer.empty() ? 1 : ws.column_buffer.size() / m;
  for (size_t j0 = 0; j0 < n; j0 += block) {
    const size_t columns = std::min(block, n - j0);
    // Coordinate j0 + c of point i at column[i * point_step + c * column_step].
    const float* column = points + j0;
    size_t point_step = n, column_step = 1;
    if (block > 1) {
      // A tile of rows at a time, so that the rows just read are still in cache for every
      // column of the block and each column of the buffer is written in order.
      constexpr size_t kTileRows = 64;
      float* buffer = ws.column_buffer.data();
      for (size_t i0 = 0; i0 < m; i0 += kTileRows) {
        const size_t rows = std::min(kTileRows, m - i0);
        // The next tile's rows are asked for now: each is a cache line apart from the last.
        const size_t next_rows = std::min(kTileRows, m - i0 - rows);
        for (size_t r = 0; r < next_rows; ++r) {
          __builtin_prefetch(points + (i0 + rows + r) * n + j0);
          __builtin_prefetch(points + (i0 + rows + r) * n + j0 + columns - 1);
        }
        for (size_t c = 0; c < columns; ++c) {
          const float* from = points + i0 * n + j0 + c;
          float* to = buffer + c * m + i0;
          for (size_t r = 0; r < rows; ++r) to[r] = from[r * n];
        }
      }
      column = buffer;
      point_step = 1;
      column_step = m;
    }
    for (size_t c = 0; c < columns; ++c) {
      const size_t j = j0 + c;
      for (size_t i = 0; i < m; ++i) {
        const size_t l = static_cast<size_t>(ws.IC1[i] - 1);
        const double d = static_cast<double>(column[i * point_step + c * column_step]) -
                         static_cast<double>(ct[l * n + j]);
        ws.wss[l] = static_cast<float>(static_cast<double>(ws.wss[l]) + d * d);
      }
    }
  }
}

}  // namespace

void final_clusters(Workspace& ws, const float* points) {
  const size_t k = static_cast<size_t>(std::max(ws.k(), 0));
  // The stages keep NC exact, so recounting it changes nothing.
  sum_centres(ws, points);
  for (size_t l = 0; l < k; ++l) {
    divide_centre(ws, l);
    ws.wss[l] = 0.0f;
  }
  if (ws.sums_of_squares() == SumsOfSquares::kFormed) final_sums_of_squares(ws, points);
}

}  // namespace as136::engine
