// Simulated point-cloud source: publishes, again and again, a cloud of the six faces of every box described in
// the node's parameters, in place of a sensor.
#include <XmlRpcValue.h>
#include <collision_avoidance_pick_and_place/parameter_type.h>
#include <pcl/common/transforms.h>
#include <pcl/point_types.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <tf/transform_datatypes.h>
#include <tf_conversions/tf_eigen.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

// Turns box descriptions from the node's private parameters into one point cloud and publishes it
// at a fixed interval. init() reads and checks the boxes and stores them, genenerate_cloud() then
// builds each box around its own centre, moves it to its pose and joins it to the full cloud, and
// run() calls both in that order. The grid and transform code relies on the checks made in init(),
// which bound the coordinates and the point counts. The scene is built and serialised once, so
// only the time stamp changes between messages.
typedef pcl::PointCloud<pcl::PointXYZ> Cloud;

static const std::string CLOUD_DESCRIPTIONS = "point_cloud_descriptions";
static const std::string FRAME_ID = "frame_id";
static const std::string POINT_CLOUD_TOPIC = "generated_cloud";

// Held as 64 bits so that the product of two 32-bit counts can be compared with it without
// overflowing first.
static const int64_t MAX_POINT_COUNT = std::numeric_limits<int32_t>::max();
// Room in one serialised PointCloud2 for everything but the point data: header, field list, sizes [bytes]
static const int64_t MESSAGE_OVERHEAD = 4096;

using collision_avoidance_pick_and_place::parameter_type_name;

namespace
{
// Simulated time starts at zero: a time "before now" must not go negative, or ros::Time throws.
ros::Time time_before(const ros::Time& now, const ros::Duration& back)
{
  // With back at 0.4 s, a now of 10 s gives 9.6 s, while a now of 0.3 s gives zero instead of a
  // negative time.
  return now > ros::Time(0) + back ? now - back : ros::Time(0);
}

// Grid lines from 0 to the extent at the spacing: the far edge only when the division comes out whole. False
// when the count is negative, not finite or beyond a 32-bit count.
bool grid_count(double extent, double spacing, int32_t& count)
{
  // An extent of 1.0 at spacing 0.25 gives 5 lines, the last on the far edge; at spacing 0.3 it
  // gives 4.33, cut to 4, with the last line at 0.9. A zero extent gives one line.
  const double lines = extent / spacing + 1.0;
  // The comparisons are negated so that NaN fails them too. The range must be tested before the
  // cast below, because converting a double outside the integer's range is undefined.
  if (!(spacing > 0.0) || !(lines >= 0.0) || !(lines < static_cast<double>(MAX_POINT_COUNT) + 1.0))
  {
    return false;
  }
  count = static_cast<int32_t>(lines);
  return true;
}

// Reads a box member as a number; integers count, as YAML writes 1 for 1.0.
bool read_number(XmlRpc::XmlRpcValue& value, double& number)
{
  if (value.getType() == XmlRpc::XmlRpcValue::TypeDouble)
  {
    number = static_cast<double>(value);
    return true;
  }
  if (value.getType() == XmlRpc::XmlRpcValue::TypeInt)
  {
    number = static_cast<int>(value);
    return true;
  }
  return false;
}

// A PointCloud2 states its row size and the roscpp wire format its whole length as 32-bit counts: a cloud past
// them would be sent with a wrong row size, and its serialisation throws on the first subscriber.
int64_t max_message_points(const std::string& frame_id)
{
  // Worked out in 64 bits. At 16 bytes a point this leaves room for roughly 268 million points, so
  // the message length, not MAX_POINT_COUNT, is the tighter limit.
  const int64_t room = static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) - MESSAGE_OVERHEAD -
                       static_cast<int64_t>(frame_id.size());
  return std::min(MAX_POINT_COUNT, room / static_cast<int64_t>(sizeof(pcl::PointXYZ)));
}
}  // namespace

class FakeScanSource
{
 public:
  // One box: its extents along its own x, y and z axes, the pose of its centre in the cloud frame,
  // and the grid spacing of its faces.
  struct Description
  {
    tf::Vector3 size;
    tf::Transform pose;
    double resolution;
  };

  FakeScanSource() {}

  // Returns false only when a box entry is refused. A list that is absent or of another type
  // counts as a valid, empty scene.
  bool init()
  {
    ros::NodeHandle ph("~");
    if (!ph.getParam(FRAME_ID, frame_id_))
    {
      ROS_ERROR_STREAM("failed to load frame id");
    }

    // Shared by all entries, yet no value carries over from one box to the next, since an entry
    // lacking a field is refused. The map iterates in key order, so the first bad field reported
    // follows that order (h, l, resolution, rx, ...), not the order in the parameters.
    std::map<std::string, double> fields = {{"x", 0.0},  {"y", 0.0}, {"z", 0.0}, {"rx", 0.0}, {"ry", 0.0},
                                            {"rz", 0.0}, {"l", 0.0}, {"w", 0.0}, {"h", 0.0},  {"resolution", 0.0}};
    XmlRpc::XmlRpcValue list;
    if (!ph.getParam(CLOUD_DESCRIPTIONS, list))
    {
      ROS_WARN_STREAM("Parameter '" << ph.resolveName(CLOUD_DESCRIPTIONS)
                                    << "' is not set: the simulated scene is empty, its clouds carry no points");
      return true;
    }
    if (list.getType() != XmlRpc::XmlRpcValue::TypeArray)
    {
      ROS_WARN_STREAM("Parameter '" << ph.resolveName(CLOUD_DESCRIPTIONS) << "' holds " << parameter_type_name(list)
                                    << ", not a list of boxes: the simulated scene is empty, its clouds carry no "
                                       "points");
      return true;
    }

    const int64_t cloud_limit = max_message_points(frame_id_);
    int64_t total_points = 0;
    for (int i = 0; i < list.size(); ++i)
    {
      XmlRpc::XmlRpcValue& entry = list[i];
      for (auto& field : fields)
      {
        // hasMember has to come first: indexing a dictionary value with an absent key would add
        // that key.
        if (!entry.hasMember(field.first) || !read_number(entry[field.first], field.second))
        {
          ROS_ERROR_STREAM("Point Cloud description entry is missing field '" << field.first << "'");
          if (entry.hasMember(field.first))
          {
            ROS_ERROR_STREAM("Point Cloud description entry " << i << " has a field '" << field.first << "' that holds "
                                                              << parameter_type_name(entry[field.first])
                                                              << ", not a number");
          }
          return false;
        }
      }

      Description d;
      d.size = tf::Vector3(fields["l"], fields["w"], fields["h"]);
      tf::Quaternion q;
      // tf's setEuler takes the angles [rad] about y, x and z in that order, hence ry before rx.
      // The turn about z acts on the box first, then x, then y.
      q.setEuler(fields["ry"], fields["rx"], fields["rz"]);
      d.pose = tf::Transform(q, tf::Vector3(fields["x"], fields["y"], fields["z"]));
      d.resolution = fields["resolution"];

      int64_t box_points = 0;
      if (!check_description(i, fields, d, box_points))
      {
        return false;
      }
      total_points += box_points;
      // check_description bounds each box on its own; this bounds their sum, which is what has to
      // fit into one message. Testing after each box also keeps the 64-bit sum far from overflow.
      if (total_points > cloud_limit)
      {
        ROS_ERROR_STREAM("Point Cloud description entry " << i << " makes the cloud exceed " << cloud_limit
                                                          << " points, the most one message carries");
        return false;
      }
      descriptions_.push_back(d);
    }
    return true;
  }

  void run()
  {
    ros::NodeHandle nh;
    ros::Publisher publisher = nh.advertise<sensor_msgs::PointCloud2>(POINT_CLOUD_TOPIC, 1, false);
    if (!init())
    {
      return;
    }

    sensor_msgs::PointCloud2 msg;
    try
    {
      // A point count within the limits can still need more memory than the machine has, so both
      // the building and the conversion sit inside the try.
      genenerate_cloud();
      pcl::toROSMsg(full_cloud_, msg);
    }
    catch (const std::bad_alloc&)
    {
      ROS_ERROR_STREAM("Not enough memory for the simulated cloud of the described boxes");
      return;
    }

    const ros::Duration period(0.4f);
    while (ros::ok())
    {
      // Each message is stamped one period (0.4 s) before the current time.
      msg.header.stamp = time_before(ros::Time::now(), period);
      publisher.publish(msg);
      period.sleep();
    }
  }

  void genenerate_cloud()
  {
    full_cloud_.clear();
    for (const Description& d : descriptions_)
    {
      // A fresh cloud for each box, because create_box appends to what it is given.
      Cloud box;
      create_box(d, box);
      Eigen::Affine3d pose;
      tf::transformTFToEigen(d.pose, pose);
      // The faces were laid out around the origin, so the pose turns the box about its centre
      // before moving it.
      pcl::transformPointCloud(box, box, pose.cast<float>());
      full_cloud_ += box;
    }
    full_cloud_.header.frame_id = frame_id_;
  }

  // Replaces the patch with a grid in the z = 0 plane, starting at the first corner; the z of both
  // corners is ignored. From -0.5 to 0.5 at spacing 0.3 the lines lie at -0.5, -0.2, 0.1 and 0.4,
  // short of the far edge.
  void create_rectangular_patch(tf::Vector3 first, tf::Vector3 opposite, double spacing,
                                pcl::PointCloud<pcl::PointXYZ>& patch)
  {
    int32_t nx = 0;
    int32_t ny = 0;
    if (!grid_count(opposite.x() - first.x(), spacing, nx) || !grid_count(opposite.y() - first.y(), spacing, ny) ||
        static_cast<int64_t>(nx) * ny > MAX_POINT_COUNT)
    {
      ROS_ERROR_STREAM("Patch from (" << first.x() << ", " << first.y() << ") to (" << opposite.x() << ", "
                                      << opposite.y() << ") at spacing " << spacing
                                      << " has no countable grid, left empty");
      // create_box reuses one patch for several faces, so points of the previous face would
      // otherwise remain.
      patch.clear();
      return;
    }

    patch.resize(static_cast<std::size_t>(nx) * ny);
    std::size_t index = 0;
    for (int32_t i = 0; i < nx; ++i)
    {
      // Computed from the index rather than by repeated addition, so rounding errors do not build
      // up across the grid.
      const double x = first.x() + i * spacing;
      for (int32_t j = 0; j < ny; ++j)
      {
        const double y = first.y() + j * spacing;
        patch[index++] = pcl::PointXYZ(static_cast<float>(x), static_cast<float>(y), 0.0f);
      }
    }
  }

  // Appends six faces built from three patches, each placed on two opposite sides. Points on
  // shared edges can occur more than once, and check_description counts them that way.
  void create_box(FakeScanSource::Description const& d, pcl::PointCloud<pcl::PointXYZ>& cloud)
  {
    const double l = d.size.x();
    const double w = d.size.y();
    const double h = d.size.z();
    const double quarter_turn = 1.5707963267948966;
    const tf::Quaternion flat = tf::Quaternion::getIdentity();
    const tf::Quaternion about_x(tf::Vector3(1.0, 0.0, 0.0), quarter_turn);
    const tf::Quaternion about_y(tf::Vector3(0.0, 1.0, 0.0), quarter_turn);
    Cloud patch;

    create_rectangular_patch(tf::Vector3(-l / 2, -w / 2, 0.0), tf::Vector3(l / 2, w / 2, 0.0), d.resolution, patch);
    append_face(patch, flat, tf::Vector3(0.0, 0.0, 0.5 * h), cloud);
    append_face(patch, flat, tf::Vector3(0.0, 0.0, -h * 0.5), cloud);

    // Here the patch's y spans the height: the quarter turn about x carries it onto the box's z
    // axis.
    create_rectangular_patch(tf::Vector3(-l / 2, -h / 2, 0.0), tf::Vector3(l / 2, h / 2, 0.0), d.resolution, patch);
    append_face(patch, about_x, tf::Vector3(0.0, 0.5 * w, 0.0), cloud);
    append_face(patch, about_x, tf::Vector3(0.0, -w * 0.5, 0.0), cloud);

    // Here the patch's x spans the height, and the quarter turn about y maps x to -z. The grid
    // therefore starts at the top edge, and a height that is no whole multiple of the spacing
    // leaves its gap at the bottom.
    create_rectangular_patch(tf::Vector3(-h / 2, -w / 2, 0.0), tf::Vector3(h / 2, w / 2, 0.0), d.resolution, patch);
    append_face(patch, about_y, tf::Vector3(0.5 * l, 0.0, 0.0), cloud);
    append_face(patch, about_y, tf::Vector3(-l * 0.5, 0.0, 0.0), cloud);
  }

 private:
  friend struct FakeScanSourceProbe;  // unit tests drive the geometry directly

  // The rotation acts about the patch centre and the offset is added afterwards, so the offset is
  // given along the box's axes.
  void append_face(const Cloud& patch, const tf::Quaternion& rotation, const tf::Vector3& offset, Cloud& cloud)
  {
    Eigen::Affine3d face_pose;
    tf::transformTFToEigen(tf::Transform(rotation, offset), face_pose);
    Cloud face;
    pcl::transformPointCloud(patch, face, face_pose.cast<float>());
    cloud += face;
  }

  // The grid loops trust their counts: a spacing or extent that gives no finite, countable grid is refused here,
  // before anything is allocated.
  bool check_description(int index, const std::map<std::string, double>& fields, const Description& d, int64_t& points)
  {
    for (const auto& field : fields)
    {
      if (!std::isfinite(field.second))
      {
        ROS_ERROR_STREAM("Point Cloud description entry " << index << " has a field '" << field.first
                                                          << "' that is not a finite number");
        return false;
      }
    }
    // Finite as a double is not enough: the points are floats, and 1e39 is infinite as one. Every point of the box
    // and every partial sum of its transforms stays within the centre's largest coordinate plus the box diagonal.
    const double reach = std::max({std::fabs(d.pose.getOrigin().x()), std::fabs(d.pose.getOrigin().y()),
                                   std::fabs(d.pose.getOrigin().z())}) +
                         d.size.length();
    // A centre at (2, -6, 1) with a box of 3 x 4 x 0 reaches 6 + 5 = 11. The negated test also
    // refuses a sum that became infinite or NaN.
    if (!(reach <= std::numeric_limits<float>::max()))
    {
      ROS_ERROR_STREAM("Point Cloud description entry " << index << " reaches " << reach
                                                        << " m from the origin of the cloud frame, beyond what a "
                                                           "single-precision point holds");
      return false;
    }
    if (!(d.resolution > 0.0))
    {
      ROS_ERROR_STREAM("Point Cloud description entry " << index << " has a resolution of " << d.resolution
                                                        << ", it must be positive");
      return false;
    }
    const char* names[3] = {"l", "w", "h"};
    int32_t counts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
    {
      // Needs its own test, since grid_count accepts slightly negative extents: -0.1 at spacing
      // 0.25 gives 0.6, cut to 0 lines. A zero extent is allowed and makes a flat box.
      if (d.size[k] < 0.0)
      {
        ROS_ERROR_STREAM("Point Cloud description entry " << index << " has a negative extent '" << names[k] << "' of "
                                                          << d.size[k]);
        return false;
      }
      if (!grid_count(d.size[k], d.resolution, counts[k]))
      {
        // Marks an extent without a countable grid; the test after the loop refuses it together
        // with the boxes that need too many points.
        counts[k] = -1;
      }
    }
    const int64_t nl = counts[0];
    const int64_t nw = counts[1];
    const int64_t nh = counts[2];
    // The order matters: once each single product is known to be at most MAX_POINT_COUNT, the
    // doubled sum cannot overflow 64 bits.
    if (nl < 0 || nw < 0 || nh < 0 || nl * nw > MAX_POINT_COUNT || nl * nh > MAX_POINT_COUNT ||
        nh * nw > MAX_POINT_COUNT || 2 * (nl * nw + nl * nh + nh * nw) > MAX_POINT_COUNT)
    {
      ROS_ERROR_STREAM("Point Cloud description entry " << index << " needs more than " << MAX_POINT_COUNT
                                                        << " points at a resolution of " << d.resolution);
      return false;
    }
    // A box of 1 x 0.5 x 0.25 at 0.25 has 5, 3 and 2 lines, which makes 2 * (15 + 10 + 6) = 62
    // points.
    points = 2 * (nl * nw + nl * nh + nh * nw);
    return true;
  }

  // Holds only boxes that passed check_description and the running total's limit.
  std::vector<FakeScanSource::Description> descriptions_;
  std::string frame_id_;
  Cloud full_cloud_;
};

#ifndef FAKE_SCAN_SOURCE_NO_MAIN
int main(int argc, char** argv)
{
  // Must precede run(), which creates the node handles.
  ros::init(argc, argv, "fake_scan_source_node");
  FakeScanSource source;
  source.run();
  return 0;
}
#endif
