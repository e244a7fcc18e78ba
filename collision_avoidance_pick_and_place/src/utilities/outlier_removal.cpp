// Statistical outlier removal with PCL's arithmetic: FLANN's float squared distances ((dx² + dy²) + dz²), the
// square roots taken in double and summed nearest first, the mean rounded to float, and the global sums taken in
// double over the points in cloud order. Only the neighbour search differs: it runs over distinct points with
// their copy counts, on several threads.
#include <collision_avoidance_pick_and_place/outlier_removal.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nanoflann.hpp>
#include <vector>

namespace collision_avoidance_pick_and_place
{
namespace
{
/// The cloud's distinct finite points, x, y and z side by side, with the number of copies of each
struct DistinctPoints
{
  std::vector<float> xyz;
  std::vector<std::uint32_t> copies;

  std::size_t kdtree_get_point_count() const
  {
    return copies.size();
  }
  float kdtree_get_pt(std::size_t i, std::size_t dim) const
  {
    return xyz[3 * i + dim];
  }
  template <class BoundingBox>
  bool kdtree_get_bbox(BoundingBox&) const
  {
    return false;
  }
};

typedef nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, DistinctPoints, float>, DistinctPoints,
                                            3, std::uint32_t>
    Tree;

// Points within this of the origin in every coordinate lie at most 2^63 apart in each: their squared distance, at
// most 3 x 2^126, stays within single precision. Beyond it a distance may be infinite, and so the mean distance of
// every point that has it among its neighbours; one such mean makes the threshold NaN and keeps every point.
const float FAR_COORDINATE = 4611686018427387904.0f;  // 2^62

// The tree's bound on a branch is summed in another order than a point's distance and may lie a few ulps above
// it; branches are skipped only when clearly beyond the worst neighbour kept.
const float PRUNE_SLACK = 1.0001f;

/// The nearest distinct points of one query, in the shape nanoflann's search takes, keeping just enough of them
/// that their copies reach the wanted count. Equal distances are equal wherever they come from, so which of
/// several tied points are kept changes no sum.
class CountedNeighbours
{
 public:
  struct Entry
  {
    float distance;  // squared
    std::uint32_t copies;
  };

  CountedNeighbours(const DistinctPoints& points, std::uint32_t wanted) : points_(points), wanted_(wanted)
  {
    entries_.reserve(wanted + 1);
  }

  void clear()
  {
    entries_.clear();
    total_ = 0;
  }

  bool full() const
  {
    return total_ >= wanted_;
  }

  // nanoflann visits a branch when its bound is at most this, and offers a point when its distance is below it.
  float worstDist() const
  {
    if (!full())
    {
      return std::numeric_limits<float>::infinity();
    }
    const float worst = entries_.back().distance;
    if (worst == 0.0f)
    {
      return -1.0f;  // nothing is nearer than an exact copy: stop looking
    }
    if (std::isinf(worst))
    {
      return std::numeric_limits<float>::max();
    }
    return worst * PRUNE_SLACK + std::numeric_limits<float>::min();
  }

  bool addPoint(float distance, std::uint32_t index)
  {
    if (full() && !(distance < entries_.back().distance))
    {
      return true;
    }
    const Entry entry{distance, points_.copies[index]};
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), entry,
                                     [](const Entry& a, const Entry& b) { return a.distance < b.distance; }),
                    entry);
    total_ += entry.copies;
    while (total_ - entries_.back().copies >= wanted_)
    {
      total_ -= entries_.back().copies;
      entries_.pop_back();
    }
    return true;
  }

  const std::vector<Entry>& entries() const
  {
    return entries_;
  }

 private:
  const DistinctPoints& points_;
  const std::uint64_t wanted_;
  std::uint64_t total_ = 0;
  std::vector<Entry> entries_;
};

// Mean of the square roots of the k smallest squared distances after the first (a zero: the query itself or
// one of its copies), summed in double from the nearest on, as PCL does over FLANN's sorted results. Neighbours
// the search could not find lie at an infinite distance.
float mean_distance(const std::vector<CountedNeighbours::Entry>& nearest, int k)
{
  double sum = 0.0;
  int taken = 0;
  bool first = true;
  for (const CountedNeighbours::Entry& e : nearest)
  {
    std::uint32_t copies = e.copies;
    if (first)
    {
      --copies;
      first = false;
    }
    const double root = std::sqrt(static_cast<double>(e.distance));
    for (; copies > 0 && taken < k; --copies, ++taken)
    {
      sum += root;
    }
  }
  if (taken < k)
  {
    sum = std::numeric_limits<double>::infinity();
  }
  return static_cast<float>(sum / k);
}

/// A finite point of the cloud and its index there
struct Located
{
  float x, y, z;
  std::uint32_t index;
};

bool coordinates_less(const Located& a, const Located& b)
{
  if (a.x != b.x)
  {
    return a.x < b.x;
  }
  if (a.y != b.y)
  {
    return a.y < b.y;
  }
  return a.z < b.z;
}
}  // namespace

pcl::Indices find_statistical_inliers(const pcl::PointCloud<pcl::PointXYZ>& cloud, int mean_k, double stddev_mul,
                                      int threads)
{
  const std::size_t n = cloud.size();
  std::vector<Located> finite;
  finite.reserve(n);
  // Far points are marked by an infinite mean distance: never inliers, and no part of the statistics.
  std::vector<float> distances(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
  {
    const pcl::PointXYZ& p = cloud[i];
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
    {
      if (std::fabs(p.x) > FAR_COORDINATE || std::fabs(p.y) > FAR_COORDINATE || std::fabs(p.z) > FAR_COORDINATE)
      {
        distances[i] = std::numeric_limits<float>::infinity();
        continue;
      }
      finite.push_back(Located{p.x, p.y, p.z, static_cast<std::uint32_t>(i)});
    }
  }
  if (mean_k < 1 || finite.size() < 2)
  {
    pcl::Indices all;
    all.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
    {
      if (!std::isinf(distances[i]))
      {
        all.push_back(static_cast<pcl::index_t>(i));
      }
    }
    return all;
  }
  const int k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(mean_k), finite.size() - 1));

  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  arena.execute(
      [&]
      {
        // Exact copies side by side; -0 and +0 count as one value, as they do in every distance.
        tbb::parallel_sort(finite.begin(), finite.end(), coordinates_less);
        DistinctPoints points;
        points.xyz.reserve(3 * finite.size());
        points.copies.reserve(finite.size());
        std::vector<std::uint32_t> point_of(finite.size());  // distinct point of each sorted one
        for (std::size_t i = 0; i < finite.size(); ++i)
        {
          const Located& p = finite[i];
          if (i == 0 || coordinates_less(finite[i - 1], p))
          {
            points.xyz.insert(points.xyz.end(), {p.x, p.y, p.z});
            points.copies.push_back(0);
          }
          ++points.copies.back();
          point_of[i] = static_cast<std::uint32_t>(points.copies.size() - 1);
        }

        Tree tree(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        std::vector<float> mean_of(points.copies.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.copies.size(), 64),
                          [&](const tbb::blocked_range<std::size_t>& range)
                          {
                            CountedNeighbours nearest(points, static_cast<std::uint32_t>(k) + 1);
                            for (std::size_t i = range.begin(); i != range.end(); ++i)
                            {
                              nearest.clear();
                              tree.findNeighbors(nearest, &points.xyz[3 * i], nanoflann::SearchParams());
                              mean_of[i] = mean_distance(nearest.entries(), k);
                            }
                          });
        for (std::size_t i = 0; i < finite.size(); ++i)
        {
          distances[finite[i].index] = mean_of[point_of[i]];
        }
      });

  // Non-finite points add their zero to the sums but not to the count, as in PCL; far points add nothing.
  double sum = 0.0;
  double sq_sum = 0.0;
  for (const float d : distances)
  {
    if (std::isinf(d))
    {
      continue;
    }
    sum += d;
    sq_sum += static_cast<double>(d * d);
  }
  const double valid = static_cast<double>(finite.size());
  const double mean = sum / valid;
  const double variance = (sq_sum - sum * sum / valid) / (valid - 1);
  const double threshold = mean + stddev_mul * std::sqrt(variance);

  pcl::Indices inliers;
  inliers.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
  {
    if (!(distances[i] > threshold) && !std::isinf(distances[i]))
    {
      inliers.push_back(static_cast<pcl::index_t>(i));
    }
  }
  return inliers;
}
}  // namespace collision_avoidance_pick_and_place
