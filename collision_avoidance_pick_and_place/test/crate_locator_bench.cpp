// Times crate_locator's processing of one request (everything between the transform look-ups and the
// publication) against the bare serial PCL calls of the same pipeline on the same cloud, side by side in one run,
// and prints both with their ratio and the thread count.
// Usage: crate_locator_bench [max_points [threads]]   (defaults 1000000, one per core)
#include <pcl/filters/statistical_outlier_removal.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../src/services/crate_locator.cpp"

// Builds synthetic depth frames of growing size and runs two versions of the same work on each:
// the node's request path and a plain sequence of PCL calls. Both start from the same message and
// take turns within every run, so a change in machine load touches both alike. Timing keeps the
// best time of each across runs. The inlier lists are compared on the first run and the box
// heights after the last, so a speed figure comes with a check of the results. Two further parts
// time the node alone, with many exclusion poses and on clouds of repeated points. A probe needs
// its box size set before it enters node_pipeline.
struct TargetRecognitionProbe
{
  TargetRecognition node;

  void set_box(float length, float width)
  {
    node.box_length_ = length;
    node.box_width_ = width;
  }
};

namespace
{
// The sensor hangs 1.5 above the table, axes parallel to the world's; a 0.3 by 0.3 box top stands 0.1 high.
const tf::Vector3 SENSOR_IN_WORLD(0.2, 0.0, 1.5);
// Also the marker's origin in main, so the height window lies centred on the box top.
const tf::Vector3 BOX_TOP(0.6, 0.2, 0.1);
const double BOX_SIZE = 0.3;

// A depth frame of rows by columns over 1.6 by 1.2 of table, points in scan order (row by row) in the sensor frame,
// with a millimetre of noise and a few stray points for the outlier removal to find.
Cloud depth_frame(int rows, int cols)
{
  Cloud cloud;
  cloud.reserve(static_cast<std::size_t>(rows) * cols);
  // The seed is local and fixed, so two calls with the same rows and cols give the same cloud.
  uint32_t seed = 12345;
  const auto noise = [&seed]()
  {
    // Relies on unsigned arithmetic wrapping modulo 2^32. The low 8 bits are then dropped and the
    // other 24 scaled by 2^24 to [0, 1), which the shift turns into [-0.5, 0.5).
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  };
  for (int r = 0; r < rows; ++r)
  {
    for (int c = 0; c < cols; ++c)
    {
      // The far edge is not reached: with 100 columns the step is 0.016 and x runs from -0.6 to
      // 0.984.
      const double x = -0.6 + 1.6 * c / cols;
      const double y = -0.6 + 1.2 * r / rows;
      // The box covers x from 0.45 to 0.75 and y from 0.05 to 0.35, edges excluded.
      const bool on_box = std::fabs(x - BOX_TOP.x()) < BOX_SIZE / 2 && std::fabs(y - BOX_TOP.y()) < BOX_SIZE / 2;
      double z = (on_box ? BOX_TOP.z() : 0.0) + 0.002 * noise();
      // Lifts one point in 211 by 0.2 to 0.4. A frame of 10,000 points gets 48 of them, at indices
      // 0, 211 and so on up to 9917.
      if ((r * cols + c) % 211 == 0)
      {
        z += 0.3 + 0.2 * noise();
      }
      // With parallel axes, subtracting the sensor's origin is the whole change of frame; the box
      // top at 0.1 lands at -1.4.
      cloud.push_back(pcl::PointXYZ(static_cast<float>(x - SENSOR_IN_WORLD.x()),
                                    static_cast<float>(y - SENSOR_IN_WORLD.y()),
                                    static_cast<float>(z - SENSOR_IN_WORLD.z())));
    }
  }
  cloud.header.frame_id = "sensor_frame";
  return cloud;
}

double now()
{
  // Seconds on a clock that never steps back, so a difference of two readings is a valid duration
  // even if the system time is changed.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing
{
  // The times are running minima in seconds; 1e30 lets the first run replace them. The heights
  // below are simply overwritten by each run.
  double node = 1e30, bare = 1e30, node_outliers = 1e30, bare_outliers = 1e30;
  double node_height = 0.0, bare_height = 0.0;
  std::size_t node_points = 0, bare_points = 0;
};

// The 50 neighbours and the factor 1.0 must equal what main passes to find_statistical_inliers, or
// the two index lists would come from different filters.
pcl::Indices pcl_inliers(const Cloud::Ptr& cloud)
{
  pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
  sor.setInputCloud(cloud);
  sor.setMeanK(50);
  sor.setStddevMulThresh(1.0);
  pcl::Indices inliers;
  sor.filter(inliers);
  return inliers;
}

// The pipeline's PCL calls one after another on one thread, with nothing of the node around them.
void bare_pipeline(const sensor_msgs::PointCloud2& msg, const tf::Transform& marker, const tf::Transform& sensor,
                   const std::vector<tf::Transform>& cuts, Timing& t)
{
  // The clock starts before the conversion from the message, so the total includes it.
  const double start = now();
  Cloud::Ptr cloud(new Cloud);
  pcl::fromROSMsg(msg, *cloud);

  const double outliers_start = now();
  Cloud::Ptr inliers(new Cloud);
  pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
  sor.setInputCloud(cloud);
  sor.setMeanK(50);
  sor.setStddevMulThresh(1.0);
  sor.filter(*inliers);
  t.bare_outliers = std::min(t.bare_outliers, now() - outliers_start);

  Eigen::Affine3d to_world;
  tf::transformTFToEigen(sensor, to_world);
  const Eigen::Affine3f to_world_f = to_world.cast<float>();
  Cloud::Ptr world(new Cloud);
  pcl::transformPointCloud(*inliers, *world, to_world_f);

  pcl::PassThrough<pcl::PointXYZ> pass;
  Cloud::Ptr in_x(new Cloud);
  Cloud in_xy;
  // Half of the window's side: 0.2 x 0.3 = 0.06. About the marker at (0.6, 0.2) this keeps x from
  // 0.54 to 0.66 and y from 0.14 to 0.26, well inside the box top.
  const float half = 0.2f * static_cast<float>(BOX_SIZE);
  pass.setInputCloud(world);
  pass.setFilterFieldName("x");
  pass.setFilterLimits(static_cast<float>(marker.getOrigin().x() - half),
                       static_cast<float>(marker.getOrigin().x() + half));
  pass.filter(*in_x);
  // The second pass reads the result of the first, so in_xy holds the points that meet both
  // limits.
  pass.setInputCloud(in_x);
  pass.setFilterFieldName("y");
  pass.setFilterLimits(static_cast<float>(marker.getOrigin().y() - half),
                       static_cast<float>(marker.getOrigin().y() + half));
  pass.filter(in_xy);
  Eigen::Vector4f centroid;
  pcl::compute3DCentroid(in_xy, centroid);
  t.bare_height = centroid[2];

  // Copies the pointer, not the points. Each cut below writes a new cloud and moves this pointer
  // on to it.
  Cloud::Ptr remaining = world;
  // Half of the footprint's side, 0.3 x 0.6 = 0.18: a square of 0.36, which is 1.2 times the box.
  const float a = static_cast<float>(BOX_SIZE * 0.6);
  for (const tf::Transform& cut : cuts)
  {
    tf::Transform placed = cut;
    // The first cut is the box itself and takes the measured height; the others keep their own z.
    // Comparing addresses works only because cut is a reference into cuts, not a copy.
    if (&cut == &cuts.front())
    {
      placed.getOrigin().setZ(centroid[2]);
    }
    Cloud::Ptr hull(new Cloud);
    // Corners in the pose's own frame, counter-clockwise seen from above. The fifth repeats the
    // first to close the outline.
    hull->push_back(pcl::PointXYZ(a, a, 0.0f));
    hull->push_back(pcl::PointXYZ(-a, a, 0.0f));
    hull->push_back(pcl::PointXYZ(-a, -a, 0.0f));
    hull->push_back(pcl::PointXYZ(a, -a, 0.0f));
    hull->push_back(pcl::PointXYZ(a, a, 0.0f));
    Eigen::Affine3d hull_pose;
    tf::transformTFToEigen(placed, hull_pose);
    pcl::transformPointCloud(*hull, *hull, hull_pose.cast<float>());
    pcl::ExtractPolygonalPrismData<pcl::PointXYZ> prism;
    prism.setInputCloud(remaining);
    prism.setInputPlanarHull(hull);
    // Ten units to either side of the hull's plane, so table points under the footprint go along
    // with the box top.
    prism.setHeightLimits(-10.0, 10.0);
    pcl::PointIndices::Ptr inside(new pcl::PointIndices);
    prism.segment(*inside);
    pcl::ExtractIndices<pcl::PointXYZ> extract;
    extract.setInputCloud(remaining);
    extract.setIndices(inside);
    // Negative extraction keeps what lies outside the prism; without it only the box would remain.
    extract.setNegative(true);
    Cloud::Ptr next(new Cloud);
    extract.filter(*next);
    remaining = next;
  }
  pcl::transformPointCloud(*remaining, *remaining, to_world_f.inverse(Eigen::Affine));
  sensor_msgs::PointCloud2 out;
  pcl::toROSMsg(*remaining, out);
  t.bare = std::min(t.bare, now() - start);
  t.bare_points = remaining->size();
}

// The handler's work between its transform look-ups and the publication: exclusion poses laid, snapshot, checks,
// locate_box.
bool node_pipeline(TargetRecognitionProbe& probe, const sensor_msgs::PointCloud2& latest, const tf::Transform& marker,
                   const tf::Transform& sensor, const std::vector<geometry_msgs::Pose>& exclusion_poses,
                   double& seconds, double& height)
{
  const double start = now();
  std::vector<tf::Transform> exclusions(exclusion_poses.size());
  for (std::size_t i = 0; i < exclusions.size(); ++i)
  {
    lay_pose(exclusion_poses[i], exclusions[i]);
  }
  // Copying the whole message is part of the measured work.
  const sensor_msgs::PointCloud2 snapshot = latest;
  tf::Transform box_pose;
  // The checks come first and short-circuit, so locate_box runs only on a readable little-endian
  // cloud.
  const bool found = is_readable_xyz_cloud(snapshot) && !snapshot.is_bigendian &&
                     probe.node.locate_box(snapshot, marker, sensor, exclusions, box_pose);
  seconds = now() - start;
  height = box_pose.getOrigin().z();
  return found;
}

int threads_in_use()
{
  // Reports the limit main may have set through global_control, so the printed count is the one in
  // force.
  return static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// What the shared machine gives right now: the speed-up of a loop of pure arithmetic on all threads over one.
double available_speedup()
{
  const auto work = []
  {
    tbb::parallel_for(0, 480,
                      [](int i)
                      {
                        // Volatile forces each addition to happen; otherwise the compiler could
                        // drop a loop whose sum nobody reads.
                        volatile double sum = 0.0;
                        for (int j = 0; j < 200000; ++j)
                        {
                          sum = sum + std::sqrt(static_cast<double>(i + j));
                        }
                      });
  };
  // An arena with one slot holds just the calling thread, so the same parallel loop runs serially
  // in it.
  tbb::task_arena one(1);
  double start = now();
  one.execute(work);
  const double alone = now() - start;
  start = now();
  work();
  // Serial time over parallel time: 0.8 s alone and 0.1 s together give 8.
  return alone / (now() - start);
}
}  // namespace

int main(int argc, char** argv)
{
  // Makes ros::Time usable although no node handle is ever created here.
  ros::Time::init();
  // The node's INFO lines would drown the figures.
  if (ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn))
  {
    ros::console::notifyLoggerLevelsChanged();
  }
  // Text that is no number becomes 0, which skips every frame size and the exclusion pose part;
  // the repeated points still run.
  const long max_points = argc > 1 ? std::atol(argv[1]) : 1000000;
  // The limit holds only while this object lives, so it is declared at main's scope and set before
  // the first parallel work.
  std::unique_ptr<tbb::global_control> limit;
  if (argc > 2 && std::atoi(argv[2]) > 0)
  {
    limit.reset(new tbb::global_control(tbb::global_control::max_allowed_parallelism, std::atoi(argv[2])));
  }

  struct Size
  {
    int rows, cols, runs;
  };
  // 10,000, 100,000, 307,200 and 1,000,000 points, with fewer runs as the frames grow. The last
  // equals the default limit and is still included.
  const Size sizes[] = {{100, 100, 9}, {250, 400, 5}, {480, 640, 4}, {1000, 1000, 3}};

  const tf::Transform sensor(tf::Quaternion::getIdentity(), SENSOR_IN_WORLD);
  const tf::Transform marker(tf::Quaternion::getIdentity(), BOX_TOP);
  geometry_msgs::Pose place;
  place.position.x = -0.4;
  place.position.y = -0.3;
  place.orientation.w = 1.0;
  const std::vector<geometry_msgs::Pose> exclusions = {place};
  tf::Transform place_tf;
  tf::poseMsgToTF(place, place_tf);
  // Must describe the same cuts as the node gets: the marker first, because bare_pipeline replaces
  // the height of the first, then the place pose that exclusions holds.
  const std::vector<tf::Transform> cuts = {marker, place_tf};

  std::printf("crate_locator request processing (outlier removal, transforms, height window, 2 footprint cuts)\n");
  std::printf("node: %d threads (%u hardware threads); bare PCL: 1 thread\n", threads_in_use(),
              std::thread::hardware_concurrency());
  std::printf("arithmetic on all threads runs %.1f times as fast as on one, before the figures\n", available_speedup());
  std::printf("%9s %11s %11s %8s %14s %14s %8s %9s\n", "points", "node [ms]", "bare [ms]", "ratio", "node SOR [ms]",
              "bare SOR [ms]", "SOR x", "height");
  for (const Size& s : sizes)
  {
    if (static_cast<long>(s.rows) * s.cols > max_points)
    {
      continue;
    }
    const Cloud cloud = depth_frame(s.rows, s.cols);
    sensor_msgs::PointCloud2 msg;
    pcl::toROSMsg(cloud, msg);
    const Cloud::Ptr shared(new Cloud(cloud));
    TargetRecognitionProbe probe;
    probe.set_box(static_cast<float>(BOX_SIZE), static_cast<float>(BOX_SIZE));
    Timing t;
    bool same_inliers = true;
    for (int run = 0; run < s.runs; ++run)
    {
      double seconds = 0.0;
      if (!node_pipeline(probe, msg, marker, sensor, exclusions, seconds, t.node_height))
      {
        std::fprintf(stderr, "the node found no box\n");
        return 1;
      }
      t.node = std::min(t.node, seconds);
      bare_pipeline(msg, marker, sensor, cuts, t);

      const double start = now();
      // Timed on the cloud already in memory, so neither the message conversion nor the later cuts
      // count here.
      const pcl::Indices ours = collision_avoidance_pick_and_place::find_statistical_inliers(cloud, 50, 1.0);
      t.node_outliers = std::min(t.node_outliers, now() - start);
      // PCL's serial search runs for this check on the first run only, as the cloud does not
      // change between runs. The lists must agree in length, order and every index.
      same_inliers = same_inliers && (run > 0 || ours == pcl_inliers(shared));
    }
    std::printf("%9zu %11.1f %11.1f %8.3f %14.1f %14.1f %8.1f %9.4f\n", cloud.size(), t.node * 1e3, t.bare * 1e3,
                t.node / t.bare, t.node_outliers * 1e3, t.bare_outliers * 1e3, t.bare_outliers / t.node_outliers,
                t.node_height);
    // A mismatch prints an extra line but leaves the exit status at 0.
    if (std::fabs(t.node_height - t.bare_height) > 1e-6 || !same_inliers)
    {
      std::printf("          results differ: height node %.6f, bare %.6f; same inliers: %s\n", t.node_height,
                  t.bare_height, same_inliers ? "yes" : "no");
    }
  }
  std::printf(
      "wall time, best of 9, 5, 4 and 3 runs taken in turn; ratio = node / bare;\n"
      "SOR = the statistical outlier removal alone, SOR x = bare / node\n");
  std::printf("arithmetic on all threads runs %.1f times as fast as on one, after the figures\n", available_speedup());

  // A request is refused beyond this many exclusion poses; each is a pass over the cloud.
  if (max_points >= 480 * 640)
  {
    const Cloud cloud = depth_frame(480, 640);
    sensor_msgs::PointCloud2 msg;
    pcl::toROSMsg(cloud, msg);
    std::vector<geometry_msgs::Pose> most(MAX_EXCLUSION_POSES, place);
    for (std::size_t i = 0; i < most.size(); ++i)
    {
      // Spreads the poses evenly along y so that they cut different strips: 100 poses would stand
      // 0.012 apart, from -0.6 to 0.588.
      most[i].position.y = -0.6 + 1.2 * static_cast<double>(i) / most.size();
    }
    TargetRecognitionProbe probe;
    probe.set_box(static_cast<float>(BOX_SIZE), static_cast<float>(BOX_SIZE));
    double one = 1e30, all = 1e30, seconds = 0.0, height = 0.0;
    for (int run = 0; run < 2; ++run)
    {
      node_pipeline(probe, msg, marker, sensor, exclusions, seconds, height);
      one = std::min(one, seconds);
      node_pipeline(probe, msg, marker, sensor, most, seconds, height);
      all = std::min(all, seconds);
    }
    std::printf("\n%zu exclusion poses, the most a request may carry, on %zu points: node %.1f ms (1 pose: %.1f ms)\n",
                most.size(), cloud.size(), all * 1e3, one * 1e3);
  }

  // Clouds that made the serial search quadratic: the node alone (PCL took 61 s and 445 s on them).
  std::printf("\nrepeated points, node only\n");
  struct Repeated
  {
    const char* what;
    Cloud cloud;
    tf::Transform marker;
  };
  Cloud beside_zeros = depth_frame(80, 80);
  beside_zeros.insert(beside_zeros.end(), 200000, pcl::PointXYZ(0.0f, 0.0f, 0.0f));
  // The repeated point (0.1, 0.2, -1.4) lies at (0.3, 0.2, 0.1) in the world, exactly where its
  // marker stands.
  const Repeated repeated[] = {
      {"100,000 copies of one point", Cloud(100000, 1, pcl::PointXYZ(0.1f, 0.2f, -1.4f)),
       tf::Transform(tf::Quaternion::getIdentity(), tf::Vector3(0.3, 0.2, 0.1))},
      {"6,400 points beside 200,000 at the origin", beside_zeros, marker},
  };
  for (const Repeated& r : repeated)
  {
    sensor_msgs::PointCloud2 msg;
    pcl::toROSMsg(r.cloud, msg);
    // The cloud made of one repeated point has no frame id of its own, unlike those from
    // depth_frame.
    msg.header.frame_id = "sensor_frame";
    TargetRecognitionProbe probe;
    probe.set_box(static_cast<float>(BOX_SIZE), static_cast<float>(BOX_SIZE));
    double seconds = 0.0, height = 0.0;
    const bool found = node_pipeline(probe, msg, r.marker, sensor, exclusions, seconds, height);
    const double start = now();
    // Kept in a statement of its own: the clock is read among printf's arguments, whose order of
    // evaluation is not fixed.
    const std::size_t kept = collision_avoidance_pick_and_place::find_statistical_inliers(r.cloud, 50, 1.0).size();
    std::printf("  %-44s node %8.1f ms (%s, height %.4f); outlier removal alone %.1f ms, %zu of %zu kept\n", r.what,
                seconds * 1e3, found ? "found" : "no box", height, (now() - start) * 1e3, kept, r.cloud.size());
  }
  return 0;
}
