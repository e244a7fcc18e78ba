// Times crate_locator's processing of one request (everything between the transform look-ups and the
// publication) against the bare PCL calls of the same pipeline on the same cloud, and prints both with their ratio.
// Usage: crate_locator_bench [max_points]   (default 1000000)
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "../src/services/crate_locator.cpp"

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
const tf::Vector3 BOX_TOP(0.6, 0.2, 0.1);
const double BOX_SIZE = 0.3;

// A depth frame of rows by columns over 1.6 by 1.2 of table, points in scan order (row by row) in the sensor frame,
// with a millimetre of noise and a few stray points for the outlier removal to find.
Cloud depth_frame(int rows, int cols)
{
  Cloud cloud;
  cloud.reserve(static_cast<std::size_t>(rows) * cols);
  uint32_t seed = 12345;
  const auto noise = [&seed]()
  {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  };
  for (int r = 0; r < rows; ++r)
  {
    for (int c = 0; c < cols; ++c)
    {
      const double x = -0.6 + 1.6 * c / cols;
      const double y = -0.6 + 1.2 * r / rows;
      const bool on_box = std::fabs(x - BOX_TOP.x()) < BOX_SIZE / 2 && std::fabs(y - BOX_TOP.y()) < BOX_SIZE / 2;
      double z = (on_box ? BOX_TOP.z() : 0.0) + 0.002 * noise();
      if ((r * cols + c) % 211 == 0)
      {
        z += 0.3 + 0.2 * noise();
      }
      cloud.push_back(pcl::PointXYZ(static_cast<float>(x - SENSOR_IN_WORLD.x()),
                                    static_cast<float>(y - SENSOR_IN_WORLD.y()),
                                    static_cast<float>(z - SENSOR_IN_WORLD.z())));
    }
  }
  cloud.header.frame_id = "sensor_frame";
  return cloud;
}

// CPU time of this thread: the builds and tests that share the machine do not count against either side.
double cpu_now()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds_since(double start)
{
  return cpu_now() - start;
}

struct Timing
{
  double node = 1e30, bare = 1e30, outliers = 1e30, own = 1e30;
  double node_height = 0.0, bare_height = 0.0;
  std::size_t node_points = 0, bare_points = 0;
};

// The pipeline's PCL calls one after another, with nothing of the node around them.
void bare_pipeline(const sensor_msgs::PointCloud2& msg, const tf::Transform& marker, const tf::Transform& sensor,
                   const std::vector<tf::Transform>& cuts, Timing& t)
{
  const double start = cpu_now();
  Cloud::Ptr cloud(new Cloud);
  pcl::fromROSMsg(msg, *cloud);

  const double outliers_start = cpu_now();
  Cloud::Ptr inliers(new Cloud);
  pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
  sor.setInputCloud(cloud);
  sor.setMeanK(50);
  sor.setStddevMulThresh(1.0);
  sor.filter(*inliers);
  t.outliers = std::min(t.outliers, seconds_since(outliers_start));

  Eigen::Affine3d to_world;
  tf::transformTFToEigen(sensor, to_world);
  const Eigen::Affine3f to_world_f = to_world.cast<float>();
  Cloud::Ptr world(new Cloud);
  pcl::transformPointCloud(*inliers, *world, to_world_f);

  pcl::PassThrough<pcl::PointXYZ> pass;
  Cloud::Ptr in_x(new Cloud);
  Cloud in_xy;
  const float half = 0.2f * static_cast<float>(BOX_SIZE);
  pass.setInputCloud(world);
  pass.setFilterFieldName("x");
  pass.setFilterLimits(static_cast<float>(marker.getOrigin().x() - half),
                       static_cast<float>(marker.getOrigin().x() + half));
  pass.filter(*in_x);
  pass.setInputCloud(in_x);
  pass.setFilterFieldName("y");
  pass.setFilterLimits(static_cast<float>(marker.getOrigin().y() - half),
                       static_cast<float>(marker.getOrigin().y() + half));
  pass.filter(in_xy);
  Eigen::Vector4f centroid;
  pcl::compute3DCentroid(in_xy, centroid);
  t.bare_height = centroid[2];

  Cloud::Ptr remaining = world;
  const float a = static_cast<float>(BOX_SIZE * 0.6);
  for (const tf::Transform& cut : cuts)
  {
    tf::Transform placed = cut;
    if (&cut == &cuts.front())
    {
      placed.getOrigin().setZ(centroid[2]);
    }
    Cloud::Ptr hull(new Cloud);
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
    prism.setHeightLimits(-10.0, 10.0);
    pcl::PointIndices::Ptr inside(new pcl::PointIndices);
    prism.segment(*inside);
    pcl::ExtractIndices<pcl::PointXYZ> extract;
    extract.setInputCloud(remaining);
    extract.setIndices(inside);
    extract.setNegative(true);
    Cloud::Ptr next(new Cloud);
    extract.filter(*next);
    remaining = next;
  }
  pcl::transformPointCloud(*remaining, *remaining, to_world_f.inverse(Eigen::Affine));
  sensor_msgs::PointCloud2 out;
  pcl::toROSMsg(*remaining, out);
  t.bare = std::min(t.bare, seconds_since(start));
  t.bare_points = remaining->size();
}

void node_pipeline(TargetRecognitionProbe& probe, const sensor_msgs::PointCloud2& latest, const tf::Transform& marker,
                   const tf::Transform& sensor, const std::vector<geometry_msgs::Pose>& exclusions, Timing& t)
{
  const double start = cpu_now();
  const sensor_msgs::PointCloud2 snapshot = latest;  // the request's own copy, as the handler takes it
  tf::Transform box_pose;
  if (!is_readable_xyz_cloud(snapshot) || !probe.node.locate_box(snapshot, marker, sensor, exclusions, box_pose))
  {
    std::fprintf(stderr, "the node found no box\n");
    std::exit(1);
  }
  t.node = std::min(t.node, seconds_since(start));
  t.node_height = box_pose.getOrigin().z();
}
// The node's own work on the cloud, beside the PCL calls: the request's snapshot, the cloud check, the NaN scan,
// the copies the height window and each footprint cut take, and the copy before the exclusion cut.
void own_steps(const sensor_msgs::PointCloud2& latest, const Cloud& cloud, std::size_t cuts, Timing& t)
{
  const double start = cpu_now();
  const sensor_msgs::PointCloud2 snapshot = latest;
  const bool readable = is_readable_xyz_cloud(snapshot);
  const double checked = cpu_now();
  Cloud working = cloud;  // the converted cloud, which the bare side pays for too: not counted
  const double converted = cpu_now();
  drop_non_finite_points(working);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < 1 + cuts; ++i)
  {
    Cloud::Ptr copy(new Cloud(working));
    copied += copy->size();
  }
  Cloud again;
  pcl::copyPointCloud(working, again);
  const double end = cpu_now();
  if (!readable || copied == 0 || again.size() != working.size())
  {
    std::exit(1);
  }
  t.own = std::min(t.own, (checked - start) + (end - converted));
}
}  // namespace

int main(int argc, char** argv)
{
  ros::Time::init();
  // The node's INFO lines would drown the figures.
  if (ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn))
  {
    ros::console::notifyLoggerLevelsChanged();
  }
  const long max_points = argc > 1 ? std::atol(argv[1]) : 1000000;

  struct Size
  {
    int rows, cols, runs;
  };
  const Size sizes[] = {{100, 100, 7}, {250, 400, 5}, {480, 640, 3}, {1000, 1000, 2}};

  const tf::Transform sensor(tf::Quaternion::getIdentity(), SENSOR_IN_WORLD);
  const tf::Transform marker(tf::Quaternion::getIdentity(), BOX_TOP);
  geometry_msgs::Pose place;
  place.position.x = -0.4;
  place.position.y = -0.3;
  place.orientation.w = 1.0;
  const std::vector<geometry_msgs::Pose> exclusions = {place};
  tf::Transform place_tf;
  tf::poseMsgToTF(place, place_tf);
  const std::vector<tf::Transform> cuts = {marker, place_tf};

  std::printf("crate_locator request processing (outlier removal, transforms, height window, 2 footprint cuts)\n");
  std::printf("%9s %11s %11s %8s %10s %10s %10s %9s %9s %8s\n", "points", "node [ms]", "bare [ms]", "ratio", "overhead",
              "own [ms]", "own share", "SOR share", "us/point", "height");
  for (const Size& s : sizes)
  {
    if (static_cast<long>(s.rows) * s.cols > max_points)
    {
      continue;
    }
    const Cloud cloud = depth_frame(s.rows, s.cols);
    sensor_msgs::PointCloud2 msg;
    pcl::toROSMsg(cloud, msg);
    TargetRecognitionProbe probe;
    probe.set_box(static_cast<float>(BOX_SIZE), static_cast<float>(BOX_SIZE));
    Timing t;
    for (int run = 0; run < s.runs; ++run)
    {
      node_pipeline(probe, msg, marker, sensor, exclusions, t);
      bare_pipeline(msg, marker, sensor, cuts, t);
      own_steps(msg, cloud, cuts.size(), t);
    }
    std::printf("%9zu %11.2f %11.2f %8.4f %9.2f%% %10.2f %9.2f%% %8.1f%% %9.3f %8.4f\n", cloud.size(), t.node * 1e3,
                t.bare * 1e3, t.node / t.bare, (t.node / t.bare - 1.0) * 100.0, t.own * 1e3, t.own / t.bare * 100.0,
                t.outliers / t.bare * 100.0, t.bare / cloud.size() * 1e6, t.node_height);
    if (std::fabs(t.node_height - t.bare_height) > 1e-6)
    {
      std::printf("          heights differ: node %.6f, bare %.6f\n", t.node_height, t.bare_height);
    }
  }
  std::printf(
      "thread CPU time, best of 9, 5, 4 and 3 runs; ratio = node / bare, overhead = ratio - 1;\n"
      "own = the node's copies, checks and NaN scan timed alone, share of bare\n");
  return 0;
}
