// The parallel statistical outlier removal against pcl::StatisticalOutlierRemoval itself, on a table of clouds.
#include <collision_avoidance_pick_and_place/outlier_removal.h>
#include <gtest/gtest.h>
#include <pcl/filters/statistical_outlier_removal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../src/nodes/fake_scan_source.cpp"

struct FakeScanSourceProbe
{
  FakeScanSource source;

  void add_box(double x, double y, double z, double yaw, double l, double w, double h)
  {
    FakeScanSource::Description d;
    d.size = tf::Vector3(l, w, h);
    d.pose = tf::Transform(tf::Quaternion(tf::Vector3(0.0, 0.0, 1.0), yaw), tf::Vector3(x, y, z));
    d.resolution = 0.01;
    source.descriptions_.push_back(d);
  }
  Cloud cloud()
  {
    source.genenerate_cloud();
    return source.full_cloud_;
  }
};

namespace
{
using collision_avoidance_pick_and_place::find_statistical_inliers;

const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const float INF_F = std::numeric_limits<float>::infinity();

pcl::Indices pcl_inliers(const Cloud& cloud, int mean_k, double stddev_mul = 1.0)
{
  Cloud::Ptr input(new Cloud(cloud));
  pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
  sor.setInputCloud(input);
  sor.setMeanK(mean_k);
  sor.setStddevMulThresh(stddev_mul);
  pcl::Indices inliers;
  sor.filter(inliers);
  return inliers;
}

struct Random
{
  std::uint32_t state;
  float uniform(float low, float high)  // [low, high)
  {
    state = state * 1664525u + 1013904223u;
    return low + (high - low) * static_cast<float>(state >> 8) / 16777216.0f;
  }
};

// The cell's default scene as the launch file describes it to fake_scan_source: the box top, four table strips
// and the place area, each point twice (surfaces of zero height).
Cloud simulated_cell()
{
  FakeScanSourceProbe probe;
  probe.add_box(0.4, 0.2, -1.4, 0.0, 0.1, 0.1, 0.0);
  probe.add_box(0.525, 0.2, -1.5, 0.0, 0.15, 0.4, 0.0);
  probe.add_box(0.275, 0.2, -1.5, 0.0, 0.15, 0.4, 0.0);
  probe.add_box(0.4, 0.325, -1.5, 0.0, 0.1, 0.15, 0.0);
  probe.add_box(0.4, 0.075, -1.5, 0.0, 0.1, 0.15, 0.0);
  probe.add_box(-1.0, -0.2, -1.5, 0.0, 0.4, 0.4, 0.0);
  return probe.cloud();
}

// A turned box whole, six faces, beside a table plate
Cloud turned_box()
{
  FakeScanSourceProbe probe;
  probe.add_box(0.4, 0.2, -1.4, 0.3, 0.2, 0.15, 0.1);
  probe.add_box(-0.3, 0.0, -1.5, 0.0, 0.6, 0.8, 0.0);
  return probe.cloud();
}

// Uniform noise in a cube with far strays
Cloud noise_with_outliers(int count, std::uint32_t seed)
{
  Random r{seed};
  Cloud c;
  for (int i = 0; i < count; ++i)
  {
    const float spread = i % 97 == 0 ? 5.0f : 1.0f;
    c.push_back(pcl::PointXYZ(r.uniform(-spread, spread), r.uniform(-spread, spread), r.uniform(-spread, spread)));
  }
  return c;
}

// A depth frame over a table with a box, a millimetre of noise and strays, points in scan order
Cloud depth_frame(int rows, int cols)
{
  Random r{12345};
  Cloud c;
  for (int row = 0; row < rows; ++row)
  {
    for (int col = 0; col < cols; ++col)
    {
      const float x = -0.8f + 1.6f * col / cols;
      const float y = -0.6f + 1.2f * row / rows;
      const bool on_box = std::fabs(x - 0.4f) < 0.15f && std::fabs(y - 0.2f) < 0.15f;
      float z = (on_box ? -1.4f : -1.5f) + 0.002f * r.uniform(-0.5f, 0.5f);
      if ((row * cols + col) % 211 == 0)
      {
        z += 0.3f + r.uniform(-0.1f, 0.1f);
      }
      c.push_back(pcl::PointXYZ(x, y, z));
    }
  }
  return c;
}

// An organised frame of a pinhole camera 1.5 above a table with a box, NaN where it saw nothing
Cloud organised_frame(int rows, int cols)
{
  Random r{321};
  Cloud c(static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows));
  for (int v = 0; v < rows; ++v)
  {
    for (int u = 0; u < cols; ++u)
    {
      const float ray_x = (u - cols / 2) / 100.0f;
      const float ray_y = (v - rows / 2) / 100.0f;
      const bool on_box = std::fabs(ray_x) < 0.2f && std::fabs(ray_y) < 0.2f;
      float depth = (on_box ? 1.4f : 1.5f) + 0.002f * r.uniform(-0.5f, 0.5f);
      if ((v * cols + u) % 211 == 0)
      {
        depth -= 0.3f;
      }
      c.at(u, v) = (v * cols + u) % 37 == 0 ? pcl::PointXYZ(NAN_F, NAN_F, NAN_F)
                                            : pcl::PointXYZ(ray_x * depth, ray_y * depth, depth);
    }
  }
  c.is_dense = false;
  return c;
}

// Every third point not finite in one coordinate or another
Cloud with_non_finite(Cloud c)
{
  const float bad[] = {NAN_F, INF_F, -INF_F};
  for (std::size_t i = 0; i < c.size(); i += 3)
  {
    float* coordinate = &c[i].x + (i / 3) % 3;
    *coordinate = bad[(i / 3) % 3];
  }
  c.is_dense = false;
  return c;
}

// Clusters of exact copies, from one copy to more than the neighbour count, between distinct points
Cloud repeated_points()
{
  Random r{99};
  Cloud c;
  const int copies[] = {1, 2, 3, 7, 49, 50, 51, 52, 120, 400};
  for (int cluster = 0; cluster < 40; ++cluster)
  {
    const pcl::PointXYZ p(r.uniform(-1.0f, 1.0f), r.uniform(-1.0f, 1.0f), r.uniform(-1.0f, 1.0f));
    for (int i = 0; i < copies[cluster % 10]; ++i)
    {
      c.push_back(p);
    }
    for (int i = 0; i < 30; ++i)
    {
      c.push_back(pcl::PointXYZ(p.x + r.uniform(-0.05f, 0.05f), p.y + r.uniform(-0.05f, 0.05f), p.z));
    }
  }
  // copies of one point scattered through the cloud, and -0 beside +0
  for (std::size_t i = 0; i < 300; ++i)
  {
    c.insert(c.begin() + static_cast<long>(i * 13), pcl::PointXYZ(0.25f, -0.5f, 0.125f));
  }
  c.push_back(pcl::PointXYZ(0.0f, 0.0f, 0.0f));
  c.push_back(pcl::PointXYZ(-0.0f, 0.0f, -0.0f));
  return c;
}

// Tight clusters on a grid: many equal distances between different points
Cloud clustered_grid()
{
  Cloud c;
  for (int i = 0; i < 30; ++i)
  {
    for (int j = 0; j < 30; ++j)
    {
      for (int k = 0; k < 4; ++k)
      {
        c.push_back(pcl::PointXYZ(0.5f * i + 0.001f * (k % 2), 0.5f * j + 0.001f * (k / 2), 0.0f));
      }
    }
  }
  return c;
}

// Cubes 100 apart, seven copies on each corner: every point of a cube sees the same distances among its 50
// nearest, so a whole cube stays or goes at once.
Cloud cubes(const std::vector<float>& edges)
{
  Cloud c;
  for (std::size_t cube = 0; cube < edges.size(); ++cube)
  {
    const float h = edges[cube] / 2;
    for (int corner = 0; corner < 8; ++corner)
    {
      const pcl::PointXYZ p(100.0f * cube + (corner & 1 ? h : -h), corner & 2 ? h : -h, corner & 4 ? h : -h);
      c.insert(c.end(), 7, p);
    }
  }
  return c;
}

bool pcl_keeps_all(const Cloud& cloud)
{
  return pcl_inliers(cloud, 50).size() == cloud.size();
}

// A small, a large and a middle cube whose edge is moved until the large cube's points lie on the threshold:
// the two neighbouring single-precision edges at which PCL turns from removing them to keeping them. There the
// last bit of every sum decides.
std::pair<Cloud, Cloud> on_the_threshold(float small_edge, float large_edge)
{
  std::uint32_t low, high;
  std::memcpy(&low, &small_edge, sizeof low);
  std::memcpy(&high, &large_edge, sizeof high);
  const auto with_middle = [&](std::uint32_t bits)
  {
    float edge;
    std::memcpy(&edge, &bits, sizeof edge);
    return cubes({small_edge, large_edge, edge});
  };
  while (high - low > 1)
  {
    const std::uint32_t middle = low + (high - low) / 2;
    (pcl_keeps_all(with_middle(middle)) ? high : low) = middle;
  }
  return {with_middle(low), with_middle(high)};
}
}  // namespace

TEST(StatisticalInliers, SameIndicesAsPclOnEveryCloudAndThreadCount)
{
  struct Case
  {
    const char* what;
    Cloud cloud;
  };
  const Case cases[] = {
      {"simulated cell", simulated_cell()},
      {"turned box", turned_box()},
      {"noise with outliers", noise_with_outliers(20000, 7)},
      {"depth frame", depth_frame(120, 160)},
      {"organised frame with holes", organised_frame(120, 160)},
      {"non-finite points", with_non_finite(noise_with_outliers(3000, 8))},
      {"repeated points", repeated_points()},
      {"clustered grid", clustered_grid()},
      {"exactly 51 points", noise_with_outliers(51, 9)},
      {"51 finite among non-finite", with_non_finite(noise_with_outliers(77, 10))},
  };
  for (const Case& c : cases)
  {
    const pcl::Indices expected = pcl_inliers(c.cloud, 50);
    ASSERT_LT(expected.size(), c.cloud.size()) << c.what << ": nothing is removed, the case shows nothing";
    for (const int threads : {1, 2, 0})
    {
      EXPECT_EQ(expected, find_statistical_inliers(c.cloud, 50, 1.0, threads)) << c.what << ", threads " << threads;
    }
  }
}

namespace
{
const float FAR = 4611686018427387904.0f;  // 2^62: beyond it single-precision distances may overflow

bool is_far(const pcl::PointXYZ& p)
{
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
         (std::fabs(p.x) > FAR || std::fabs(p.y) > FAR || std::fabs(p.z) > FAR);
}

// PCL's inliers of the cloud without its far points, as indices into the whole cloud
pcl::Indices pcl_inliers_without_far(const Cloud& cloud, int mean_k)
{
  Cloud near;
  std::vector<int> index_of;
  for (std::size_t i = 0; i < cloud.size(); ++i)
  {
    if (!is_far(cloud[i]))
    {
      near.push_back(cloud[i]);
      index_of.push_back(static_cast<int>(i));
    }
  }
  near.is_dense = cloud.is_dense;
  pcl::Indices kept = pcl_inliers(near, mean_k);
  for (auto& i : kept)
  {
    i = index_of[static_cast<std::size_t>(i)];
  }
  return kept;
}

Cloud with_points(Cloud c, std::size_t at, const std::vector<pcl::PointXYZ>& points)
{
  c.insert(c.begin() + static_cast<long>(std::min(at, c.size())), points.begin(), points.end());
  return c;
}
}  // namespace

TEST(StatisticalInliers, FarPointsLeaveAndTheRestFallAsInPclWithoutThem)
{
  // One point whose squared distances overflow single precision made every mean infinite or the threshold NaN,
  // which kept every point, strays and all.
  const pcl::PointXYZ far_x(3e19f, 0.0f, 0.0f);
  const pcl::PointXYZ far_corner(3e38f, 3e38f, 3e38f);
  std::vector<pcl::PointXYZ> far_cluster;  // near one another, each with more than 50 reachable neighbours
  for (int i = 0; i < 60; ++i)
  {
    far_cluster.push_back(pcl::PointXYZ(1e20f + 1e14f * static_cast<float>(i), 0.0f, 0.0f));
  }
  struct Case
  {
    const char* what;
    Cloud cloud;
    int mean_k;  // of PCL on the cloud without the far points
  };
  const Cloud scene = depth_frame(60, 80);
  const Cloud few = noise_with_outliers(30, 31);
  const Case cases[] = {
      {"one far point last", with_points(scene, scene.size(), {far_x}), 50},
      {"one far corner amid the cloud", with_points(scene, 2000, {far_corner}), 50},
      {"six copies of a far point first", with_points(scene, 0, std::vector<pcl::PointXYZ>(6, far_x)), 50},
      {"far points on both sides", with_points(scene, 100, {far_x, pcl::PointXYZ(-3e19f, 0.0f, 0.0f)}), 50},
      {"a far cluster", with_points(scene, 700, far_cluster), 50},
      {"a far point among NaN", with_points(with_non_finite(scene), 5, {far_corner}), 50},
      {"a far point beside 30 points", with_points(few, 10, {far_x}), 29},
  };
  for (const Case& c : cases)
  {
    const pcl::Indices expected = pcl_inliers_without_far(c.cloud, c.mean_k);
    ASSERT_LT(expected.size() + 1, c.cloud.size()) << c.what << ": nothing near is removed, the case shows nothing";
    for (const int threads : {1, 2, 0})
    {
      EXPECT_EQ(expected, find_statistical_inliers(c.cloud, 50, 1.0, threads)) << c.what << ", threads " << threads;
    }
  }
}

TEST(StatisticalInliers, PointsOnTheThresholdFallAsInPcl)
{
  Random r{4242};
  for (int i = 0; i < 20; ++i)
  {
    const std::pair<Cloud, Cloud> sides = on_the_threshold(r.uniform(0.01f, 0.1f), r.uniform(0.2f, 3.0f));
    const pcl::Indices removed = pcl_inliers(sides.first, 50);
    ASSERT_EQ(sides.first.size() - 56, removed.size()) << "no threshold between the edges, case " << i;
    EXPECT_EQ(removed, find_statistical_inliers(sides.first, 50, 1.0, 2)) << "case " << i;
    EXPECT_EQ(sides.second.size(), find_statistical_inliers(sides.second, 50, 1.0, 2).size()) << "case " << i;
  }
}

TEST(StatisticalInliers, OtherSettingsFollowPcl)
{
  const Cloud cloud = noise_with_outliers(5000, 11);
  struct Case
  {
    int mean_k;
    double stddev_mul;
  };
  const Case cases[] = {{1, 1.0}, {8, 0.0}, {50, -0.5}, {50, 2.5}, {200, 1.0}};
  for (const Case& c : cases)
  {
    EXPECT_EQ(pcl_inliers(cloud, c.mean_k, c.stddev_mul), find_statistical_inliers(cloud, c.mean_k, c.stddev_mul, 0))
        << "mean K " << c.mean_k << ", multiplier " << c.stddev_mul;
  }
}

TEST(StatisticalInliers, FewerFiniteNeighboursThanAskedUseAllThereAre)
{
  // PCL would read past the neighbours it found; the mean is taken over all other finite points instead, which
  // is PCL's own answer when told that number.
  for (const int finite : {2, 3, 4, 10, 30, 50})
  {
    const Cloud cloud = noise_with_outliers(finite, 20 + finite);
    EXPECT_EQ(pcl_inliers(cloud, finite - 1), find_statistical_inliers(cloud, 50, 1.0, 2)) << finite << " points";

    Cloud holes = cloud;
    for (int i = 0; i < 60; ++i)
    {
      holes.insert(holes.begin() + 2 * (i % (finite + 1)), pcl::PointXYZ(NAN_F, 0.0f, 0.0f));
    }
    holes.is_dense = false;
    EXPECT_EQ(pcl_inliers(holes, finite - 1), find_statistical_inliers(holes, 50, 1.0, 2))
        << finite << " points among 60 NaN";
  }
}

TEST(StatisticalInliers, DegenerateInputKeepsEveryPoint)
{
  Cloud lone;
  lone.push_back(pcl::PointXYZ(1.0f, 2.0f, 3.0f));
  Cloud lone_among_nan = lone;
  lone_among_nan.push_back(pcl::PointXYZ(NAN_F, NAN_F, NAN_F));
  lone_among_nan.push_back(pcl::PointXYZ(INF_F, 0.0f, 0.0f));
  const Cloud some = noise_with_outliers(500, 3);
  struct Case
  {
    const char* what;
    Cloud cloud;
    int mean_k;
    double stddev_mul;
    std::size_t kept;
  };
  const Case cases[] = {
      {"empty", Cloud(), 50, 1.0, 0},
      {"one point", lone, 50, 1.0, 1},
      {"one finite point", lone_among_nan, 50, 1.0, 3},
      {"mean K 0", some, 0, 1.0, 500},
      {"negative mean K", some, -3, 1.0, 500},
      {"NaN multiplier", some, 50, std::numeric_limits<double>::quiet_NaN(), 500},
  };
  for (const Case& c : cases)
  {
    const pcl::Indices kept = find_statistical_inliers(c.cloud, c.mean_k, c.stddev_mul, 2);
    ASSERT_EQ(c.kept, kept.size()) << c.what;
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
      EXPECT_EQ(static_cast<int>(i), kept[i]) << c.what;
    }
  }
}

TEST(StatisticalInliers, IdenticalPointsAreSearchedOnce)
{
  // All copies of one point, then a few thousand real points beside a mass of copies: the searches stay short.
  Cloud same(100000, 1, pcl::PointXYZ(0.5f, -0.25f, 1.5f));
  Cloud beside = depth_frame(80, 80);
  beside.insert(beside.end(), 200000, pcl::PointXYZ(0.0f, 0.0f, 0.0f));
  struct Case
  {
    const char* what;
    const Cloud& cloud;
  };
  const Case cases[] = {{"100,000 copies", same}, {"6,400 points beside 200,000 copies", beside}};
  for (const Case& c : cases)
  {
    const auto start = std::chrono::steady_clock::now();
    const pcl::Indices kept = find_statistical_inliers(c.cloud, 50, 1.0, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // a guard against the quadratic search only, orders of magnitude above the time it takes
    EXPECT_LT(seconds, 20.0) << c.what;
    EXPECT_GT(kept.size(), c.cloud.size() / 2) << c.what;
  }
  EXPECT_EQ(same.size(), find_statistical_inliers(same, 50, 1.0, 2).size());
}

TEST(StatisticalInliers, CopiesCountAsNeighboursAtNoDistance)
{
  // PCL on a small cloud is quick: its answer with heaps of copies must be ours too.
  Cloud cloud = noise_with_outliers(400, 5);
  for (int i = 0; i < 40; ++i)
  {
    cloud.insert(cloud.end(), 10 + i * 3, cloud[static_cast<std::size_t>(i * 7)]);
  }
  EXPECT_EQ(pcl_inliers(cloud, 50), find_statistical_inliers(cloud, 50, 1.0, 0));
  EXPECT_EQ(pcl_inliers(cloud, 5), find_statistical_inliers(cloud, 5, 1.0, 2));
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
