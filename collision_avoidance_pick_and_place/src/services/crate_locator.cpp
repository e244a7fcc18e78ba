// Box detection service: finds the top of the box under a marker frame in the latest sensor cloud and publishes
// the cloud with the box footprints cut out.
#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/outlier_removal.h>
#include <pcl/common/centroid.h>
#include <pcl/common/io.h>
#include <pcl/common/transforms.h>
#include <pcl/filters/extract_indices.h>
#include <pcl/filters/passthrough.h>
#include <pcl/point_types.h>
#include <pcl/segmentation/extract_polygonal_prism_data.h>
#include <pcl_conversions/pcl_conversions.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/PointField.h>
#include <tf/transform_datatypes.h>
#include <tf/transform_listener.h>
#include <tf2/exceptions.h>
#include <tf_conversions/tf_eigen.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

typedef pcl::PointCloud<pcl::PointXYZ> Cloud;

static const double BOX_SCALE = 1.2f;
static const double ANGLE_TOLERANCE = 0.1f * M_PI / 180.0;
static const std::string SENSOR_CLOUD_TOPIC = "sensor_cloud";
static const std::string FILTERED_CLOUD_TOPIC = "filtered_cloud";
static const std::string CRATE_LOCATOR = "target_recognition";

// Statistical outlier removal: neighbours per point, and the share of the standard deviation above the mean
// neighbour distance beyond which a point is an outlier
static const int OUTLIER_MEAN_K = 50;
static const double OUTLIER_STDDEV_MUL = 1.0;
// Half size of the height window, as a share of the box extent
static const float HEIGHT_WINDOW_FACTOR = 0.2f;
// Reach of the footprint prism on either side of its plane [m]
static const double PRISM_HEIGHT_LIMIT = 10.0;
// Below this length the axis between two z directions gives no direction to turn about
static const double MIN_ROTATION_AXIS_LENGTH = 1e-12;
// Points farther from the marker than this carry no measurement of its box [m]: no depth sensor reaches that far,
// and a single-precision coordinate there no longer holds a millimetre. Not from the origin of the cloud's frame:
// that lies anywhere when the cloud comes in a map or world frame.
static const double MAX_MEASURED_RANGE = 10000.0;
// Most exclusion poses one request may carry: each one is a pass over the whole cloud
static const std::size_t MAX_EXCLUSION_POSES = 100;

namespace
{
// Simulated time starts at zero: a time "before now" must not go negative, or ros::Time throws.
ros::Time time_before(const ros::Time& now, const ros::Duration& back)
{
  return now > ros::Time(0) + back ? now - back : ros::Time(0);
}

bool is_finite(const tf::Transform& t)
{
  for (int i = 0; i < 3; ++i)
  {
    const tf::Vector3& row = t.getBasis()[i];
    if (!std::isfinite(row.x()) || !std::isfinite(row.y()) || !std::isfinite(row.z()) ||
        !std::isfinite(t.getOrigin()[i]))
    {
      return false;
    }
  }
  return true;
}

// The conversion to PCL takes a field only when it holds exactly one float32; of any other it reads nothing and
// leaves the coordinate at zero.
bool has_float_field(const sensor_msgs::PointCloud2& msg, const std::string& name)
{
  for (const sensor_msgs::PointField& f : msg.fields)
  {
    if (f.name == name)
    {
      return f.datatype == sensor_msgs::PointField::FLOAT32 && f.count == 1 &&
             static_cast<uint64_t>(f.offset) + sizeof(float) <= msg.point_step;
    }
  }
  return false;
}

// The conversion to PCL reads x, y and z as floats from every point and row the header promises; a cloud whose
// fields or sizes say otherwise would be read past its data or give made-up coordinates.
bool is_readable_xyz_cloud(const sensor_msgs::PointCloud2& msg)
{
  if (!has_float_field(msg, "x") || !has_float_field(msg, "y") || !has_float_field(msg, "z"))
  {
    return false;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(msg.width) * msg.point_step;
  return msg.row_step >= row_bytes && static_cast<uint64_t>(msg.row_step) * msg.height <= msg.data.size();
}

/// Points that left a cloud before anything measures, by cause
struct DroppedPoints
{
  std::size_t without_return = 0;  // not finite, or at the sensor origin
  std::size_t beyond_range = 0;    // farther than MAX_MEASURED_RANGE from the marker
};

// Sensors that cannot see a pixel send NaN for it, or a point at their own origin: no return lies there. The
// outlier removal keeps NaN points, the centroid of a cloud marked dense would take them in, and a mass of origin
// points would swamp the statistics, so both leave before anything measures. So do points beyond any sensor's
// range from the marker (given in the cloud's frame), whose distances would overflow single precision and swamp the
// statistics as well.
DroppedPoints drop_points_without_return(Cloud& cloud, const tf::Vector3& marker)
{
  enum Kind
  {
    MEASURED,
    WITHOUT_RETURN,
    BEYOND_RANGE
  };
  const auto kind_of = [&marker](const pcl::PointXYZ& p)
  {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) ||
        (p.x == 0.0f && p.y == 0.0f && p.z == 0.0f))
    {
      return WITHOUT_RETURN;
    }
    const double x = p.x - marker.x(), y = p.y - marker.y(), z = p.z - marker.z();
    return x * x + y * y + z * z > MAX_MEASURED_RANGE * MAX_MEASURED_RANGE ? BEYOND_RANGE : MEASURED;
  };
  cloud.is_dense = true;
  DroppedPoints dropped;
  std::size_t i = 0;
  while (i < cloud.size() && kind_of(cloud[i]) == MEASURED)
  {
    ++i;
  }
  if (i == cloud.size())
  {
    return dropped;
  }
  std::size_t kept = i;
  for (; i < cloud.size(); ++i)
  {
    switch (kind_of(cloud[i]))
    {
      case MEASURED:
        cloud[kept++] = cloud[i];
        break;
      case WITHOUT_RETURN:
        ++dropped.without_return;
        break;
      case BEYOND_RANGE:
        ++dropped.beyond_range;
        break;
    }
  }
  cloud.resize(kept);
  cloud.width = static_cast<uint32_t>(kept);
  cloud.height = 1;
  return dropped;
}

// tf drops leading slashes: "/" names no frame either, and tf would warn about it at every poll of its wait.
bool names_no_frame(const std::string& frame)
{
  return frame.find_first_not_of('/') == std::string::npos;
}

// tf drops one leading slash only, and tf2 takes no frame name that still begins with one: such a name is never
// found, and tf2 would warn about it at every poll of the 4 s wait.
bool has_slashes_left(const std::string& frame)
{
  return frame.compare(0, 2, "//") == 0;
}

// Lays a pose of the request as tf does, after scaling its quaternion by a power of two: tf's rotation stays the
// same to the bit for every quaternion whose squared length neither underflows nor overflows, and a tiny or huge
// one becomes the rotation it stands for. Returns what keeps the pose from being laid, or nothing.
std::string lay_pose(const geometry_msgs::Pose& pose, tf::Transform& laid)
{
  const geometry_msgs::Point& p = pose.position;
  const float largest = std::numeric_limits<float>::max();
  if (!(std::fabs(p.x) <= largest && std::fabs(p.y) <= largest && std::fabs(p.z) <= largest))
  {
    std::ostringstream defect;
    defect << "its position (" << p.x << ", " << p.y << ", " << p.z << ") is not finite as a single-precision point";
    return defect.str();
  }
  const geometry_msgs::Quaternion& q = pose.orientation;
  const double biggest = std::max({std::fabs(q.x), std::fabs(q.y), std::fabs(q.z), std::fabs(q.w)});
  if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w) || biggest == 0.0)
  {
    std::ostringstream defect;
    defect << "its orientation (" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ") is not a rotation";
    return defect.str();
  }
  int exponent = 0;
  std::frexp(biggest, &exponent);
  laid.setOrigin(tf::Vector3(p.x, p.y, p.z));
  laid.setRotation(tf::Quaternion(std::ldexp(q.x, -exponent), std::ldexp(q.y, -exponent), std::ldexp(q.z, -exponent),
                                  std::ldexp(q.w, -exponent)));
  return std::string();
}

// Keeps the points of the ascending indices, in place, as an unorganised cloud
void keep_points(const pcl::Indices& kept, Cloud& cloud)
{
  for (std::size_t i = 0; i < kept.size(); ++i)
  {
    cloud[i] = cloud[static_cast<std::size_t>(kept[i])];
  }
  cloud.resize(kept.size());
  cloud.width = static_cast<uint32_t>(kept.size());
  cloud.height = 1;
}

// Reads one private double parameter into value when it is there and passes the check; a refused value is
// named in a warning and value keeps what it had. Returns whether the key exists.
bool read_checked_parameter(const ros::NodeHandle& ph, const std::string& key, bool (*accept)(double),
                            const char* expectation, double& value, bool& refused)
{
  if (!ph.hasParam(key))
  {
    return false;
  }
  double read = 0.0;
  if (!ph.getParam(key, read))
  {
    ROS_WARN_STREAM(key << " must be " << expectation << ", got a value that is not a number, using the default "
                        << value);
    refused = true;
  }
  else if (!accept(read))
  {
    ROS_WARN_STREAM(key << " must be " << expectation << ", got " << read << ", using the default " << value);
    refused = true;
  }
  else
  {
    value = read;
  }
  return true;
}
}  // namespace

class TargetRecognition
{
 public:
  TargetRecognition() : box_filter_scale_(BOX_SCALE), angle_tolerance_(ANGLE_TOLERANCE) {}

  bool init()
  {
    ros::NodeHandle nh;
    ros::NodeHandle ph("~");

    // angle_tolerance is read only beside box_filter_scale. A NaN tolerance would never level the footprint and
    // a negative one always would.
    bool refused = false;
    const bool found = read_checked_parameter(
                           ph, "box_filter_scale", [](double v) { return std::isfinite(v) && v > 0.0; },
                           "a positive number", box_filter_scale_, refused) &&
                       read_checked_parameter(
                           ph, "angle_tolerance", [](double v) { return std::isfinite(v) && v >= 0.0; },
                           "a finite angle of at least 0 [rad]", angle_tolerance_, refused);
    if (!found)
    {
      ROS_WARN_STREAM("target recognition did not find one or more parameters, using defaults");
    }
    else if (!refused)
    {
      ROS_INFO_STREAM("target recognition read parameters successfully");
    }

    target_recognition_server_ =
        nh.advertiseService(CRATE_LOCATOR, &TargetRecognition::target_recognition_callback, this);
    filtered_cloud_publisher_ = nh.advertise<sensor_msgs::PointCloud2>(FILTERED_CLOUD_TOPIC, 1, false);
    // Clouds come in on a queue of their own, so that a request running on the main thread does not hold them up.
    ros::NodeHandle cloud_nh;
    cloud_nh.setCallbackQueue(&cloud_queue_);
    point_cloud_subscriber_ = cloud_nh.subscribe(SENSOR_CLOUD_TOPIC, 1, &TargetRecognition::point_cloud_callback, this);
    transform_listener_.reset(new tf::TransformListener(nh, ros::Duration(1.0), true));
    return true;
  }

  void run()
  {
    ros::AsyncSpinner cloud_intake(1, &cloud_queue_);
    cloud_intake.start();
    const ros::Duration pause(0.2f);
    while (ros::ok())
    {
      pause.sleep();
      ros::spinOnce();
    }
    cloud_intake.stop();
  }

  void point_cloud_callback(const boost::shared_ptr<const sensor_msgs::PointCloud2> msg)
  {
    sensor_msgs::PointCloud2 copy = *msg;
    std::lock_guard<std::mutex> lock(cloud_mutex_);
    sensor_cloud_msg_ = std::move(copy);
    cloud_received_ = true;
  }

  bool target_recognition_callback(collision_avoidance_pick_and_place::GetTargetPose::Request& req,
                                   collision_avoidance_pick_and_place::GetTargetPose::Response& res)
  {
    world_frame_id_ = req.world_frame_id;
    ar_frame_id_ = req.ar_frame_id;
    const std::vector<double>& dims = req.box_shape.dimensions;
    if (dims.size() < 2)
    {
      ROS_ERROR_STREAM("Box shape needs a finite length and width as its first two dimensions (it has "
                       << dims.size() << " dimensions), returning detection failure");
      res.succeeded = false;
      return true;
    }
    box_length_ = static_cast<float>(dims[0]);
    box_width_ = static_cast<float>(dims[1]);
    // Finite as a double is not enough: 1e39 is infinite as a float.
    if (!std::isfinite(box_length_) || !std::isfinite(box_width_))
    {
      ROS_ERROR_STREAM("Box length and width must be finite single-precision numbers, got "
                       << dims[0] << " and " << dims[1] << ", returning detection failure");
      res.succeeded = false;
      return true;
    }

    // Each exclusion pose costs a pass over the whole cloud: a flood of them would hold the service for minutes.
    if (req.exclusion_poses.size() > MAX_EXCLUSION_POSES)
    {
      ROS_ERROR_STREAM("Request has " << req.exclusion_poses.size() << " exclusion poses, more than the "
                                      << MAX_EXCLUSION_POSES << " one request may carry, returning detection failure");
      res.succeeded = false;
      return true;
    }
    std::vector<tf::Transform> exclusions(req.exclusion_poses.size());
    for (std::size_t i = 0; i < exclusions.size(); ++i)
    {
      const std::string defect = lay_pose(req.exclusion_poses[i], exclusions[i]);
      if (!defect.empty())
      {
        ROS_ERROR_STREAM("Exclusion pose " << i << " cannot be laid: " << defect << ", returning detection failure");
        res.succeeded = false;
        return true;
      }
    }

    sensor_msgs::PointCloud2 snapshot;
    bool received = false;
    {
      std::lock_guard<std::mutex> lock(cloud_mutex_);
      snapshot = sensor_cloud_msg_;
      received = cloud_received_;
    }
    if (snapshot.data.empty())
    {
      ROS_ERROR_STREAM("Cloud message is invalid, returning detection failure");
      const std::string topic =
          point_cloud_subscriber_.getTopic().empty() ? SENSOR_CLOUD_TOPIC : point_cloud_subscriber_.getTopic();
      if (received)
      {
        ROS_ERROR_STREAM("The latest cloud on '" << topic << "' holds no point data");
      }
      else
      {
        ROS_ERROR_STREAM("No cloud has arrived on '" << topic << "' yet");
      }
      res.succeeded = false;
      return true;
    }
    if (!is_readable_xyz_cloud(snapshot))
    {
      ROS_ERROR_STREAM(
          "Cloud message lacks float32 x, y and z fields or holds less data than its size, "
          "returning detection failure");
      res.succeeded = false;
      return true;
    }
    // The conversion to PCL reads every cloud in this machine's byte order, little-endian.
    if (snapshot.is_bigendian)
    {
      ROS_ERROR_STREAM(
          "Cloud message is big-endian, a byte order this service does not read, "
          "returning detection failure");
      res.succeeded = false;
      return true;
    }
    if (names_no_frame(snapshot.header.frame_id))
    {
      ROS_ERROR_STREAM("Cloud message has no frame id, returning detection failure");
      res.succeeded = false;
      return true;
    }

    tf::Transform marker;
    tf::StampedTransform sensor;
    if (!get_transform(world_frame_id_, ar_frame_id_, marker) ||
        !get_transform(world_frame_id_, snapshot.header.frame_id, sensor))
    {
      res.succeeded = false;
      return true;
    }

    tf::Transform box_pose;
    if (!locate_box(snapshot, marker, sensor, exclusions, box_pose))
    {
      res.succeeded = false;
      return true;
    }
    tf::poseTFToMsg(box_pose, res.target_pose);
    res.succeeded = true;
    filtered_cloud_msg_.header.stamp = time_before(ros::Time::now(), ros::Duration(0.5));
    filtered_cloud_publisher_.publish(filtered_cloud_msg_);
    return true;
  }

  bool get_transform(std::string target, std::string source, tf::Transform& result)
  {
    if (names_no_frame(target) || names_no_frame(source))
    {
      ROS_ERROR_STREAM("transform lookup from '" << source << "' into '" << target
                                                 << "' failed: a frame name is empty");
      return false;
    }
    if (has_slashes_left(target) || has_slashes_left(source))
    {
      ROS_ERROR_STREAM("transform lookup from '" << source << "' into '" << target
                                                 << "' failed: a frame name begins with more than one '/'");
      return false;
    }
    try
    {
      transform_listener_->waitForTransform(target, source, ros::Time::now(), ros::Duration(4.0), ros::Duration(0.01));
      tf::StampedTransform found;
      transform_listener_->lookupTransform(target, source, time_before(ros::Time::now(), ros::Duration(0.2f)), found);
      result.setBasis(found.getBasis());
      result.setOrigin(found.getOrigin());
      return true;
    }
    catch (const tf2::LookupException&)
    {
      ROS_ERROR_STREAM("transform lookup for '" << source << "' failed");
    }
    catch (const tf2::ExtrapolationException&)
    {
      ROS_ERROR_STREAM("transform lookup for '" << source << "' failed");
    }
    catch (const tf2::TransformException&)
    {
      ROS_ERROR_STREAM("transform lookup for '" << source << "' failed");
    }
    return false;
  }

  // Everything of a request between the transform look-ups and the publication: measures the box top around the
  // marker, cuts the box and every exclusion footprint (laid by lay_pose) out and leaves the result, back in the
  // sensor frame, in filtered_cloud_msg_.
  bool locate_box(const sensor_msgs::PointCloud2& snapshot, const tf::Transform& marker, const tf::Transform& sensor,
                  const std::vector<tf::Transform>& exclusions, tf::Transform& box_pose)
  {
    Cloud::Ptr working(new Cloud);
    Cloud::Ptr output(new Cloud);
    pcl::fromROSMsg(snapshot, *working);
    const std::size_t received = working->size();
    const DroppedPoints dropped = drop_points_without_return(*working, sensor.inverse() * marker.getOrigin());
    if (dropped.without_return > 0)
    {
      ROS_INFO_STREAM("Dropped " << dropped.without_return << " of " << received
                                 << " cloud points that are not finite or lie at the sensor origin (0, 0, 0)");
    }
    if (dropped.beyond_range > 0)
    {
      ROS_INFO_STREAM("Dropped " << dropped.beyond_range << " of " << received << " cloud points farther than "
                                 << MAX_MEASURED_RANGE << " m from the marker, where no sensor that sees it measures");
    }

    const pcl::Indices inliers =
        collision_avoidance_pick_and_place::find_statistical_inliers(*working, OUTLIER_MEAN_K, OUTLIER_STDDEV_MUL);
    keep_points(inliers, *working);

    Eigen::Affine3d sensor_to_world;
    tf::transformTFToEigen(sensor, sensor_to_world);
    const Eigen::Affine3f sensor_to_world_f = sensor_to_world.cast<float>();
    pcl::transformPointCloud(*working, *working, sensor_to_world_f);

    double height = 0.0;
    if (!detect_box_height(*working, marker, height))
    {
      ROS_ERROR_STREAM("Target height detection failed");
      return false;
    }
    box_pose = marker;
    box_pose.getOrigin().setZ(height);

    filter_box(sensor, box_pose, *working, *output);
    for (const tf::Transform& exclusion : exclusions)
    {
      pcl::copyPointCloud(*output, *working);
      filter_box(sensor, exclusion, *working, *output);
    }

    pcl::transformPointCloud(*output, *output, sensor_to_world_f.inverse(Eigen::Affine));
    pcl::toROSMsg(*output, filtered_cloud_msg_);
    return true;
  }

  bool detect_box_height(const Cloud& cloud, const tf::Transform& marker, double& height)
  {
    Cloud::Ptr window(new Cloud);
    const tf::Vector3& origin = marker.getOrigin();
    const float half_length = HEIGHT_WINDOW_FACTOR * box_length_;
    const float half_width = HEIGHT_WINDOW_FACTOR * box_width_;
    const float x_low = static_cast<float>(origin.x() - half_length);
    const float x_high = static_cast<float>(origin.x() + half_length);
    const float y_low = static_cast<float>(origin.y() - half_width);
    const float y_high = static_cast<float>(origin.y() + half_width);
    double yaw = 0.0, pitch = 0.0, roll = 0.0;
    marker.getBasis().getEulerYPR(yaw, pitch, roll);

    if (yaw == 0.0)
    {
      Cloud::Ptr input(new Cloud(cloud));
      pcl::PassThrough<pcl::PointXYZ> pass;
      pass.setInputCloud(input);
      pass.setFilterFieldName("x");
      pass.setFilterLimits(x_low, x_high);
      pass.filter(*window);

      pass.setInputCloud(window);
      pass.setFilterFieldName("y");
      pass.setFilterLimits(y_low, y_high);
      pass.filter(*window);
    }
    else
    {
      // Along the world's axes the window of a turned box reaches past its top onto whatever lies around it. Each
      // point is turned about the marker into the box's axes and held, in single precision, against the bounds of
      // yaw 0: a yaw of a rounding's size, as a tilted marker may carry, keeps the window of yaw 0 point for point.
      const double c = std::cos(yaw);
      const double s = std::sin(yaw);
      for (const pcl::PointXYZ& p : cloud)
      {
        const double dx = p.x - origin.x();
        const double dy = p.y - origin.y();
        const float along = static_cast<float>(origin.x() + (c * dx + s * dy));
        const float across = static_cast<float>(origin.y() + (c * dy - s * dx));
        if (along >= x_low && along <= x_high && across >= y_low && across <= y_high)
        {
          window->push_back(p);
        }
      }
    }

    // An empty window leaves the centroid untouched: zero is shown and the height output keeps its value.
    Eigen::Vector4f centroid = Eigen::Vector4f::Zero();
    const unsigned int used = pcl::compute3DCentroid(*window, centroid);
    if (used != 0)
    {
      height = static_cast<double>(centroid[2]);
    }
    ROS_INFO_STREAM("Detected height is: " << centroid[2]);
    return used != 0;
  }

  void filter_box(const tf::Transform& /*sensor pose: the cut happens in the reference frame*/,
                  const tf::Transform& box_pose, const Cloud& input, Cloud& output)
  {
    const float a = static_cast<float>(box_length_ * (box_filter_scale_ * 0.5));
    const float b = static_cast<float>(box_width_ * (box_filter_scale_ * 0.5));
    const float minus_a = static_cast<float>(box_length_ * (box_filter_scale_ * -0.5));
    const float minus_b = static_cast<float>(box_width_ * (box_filter_scale_ * -0.5));
    Cloud::Ptr footprint(new Cloud);
    footprint->push_back(pcl::PointXYZ(a, b, 0.0f));
    footprint->push_back(pcl::PointXYZ(minus_a, b, 0.0f));
    footprint->push_back(pcl::PointXYZ(minus_a, minus_b, 0.0f));
    footprint->push_back(pcl::PointXYZ(a, minus_b, 0.0f));
    footprint->push_back(pcl::PointXYZ(a, b, 0.0f));
    ROS_INFO_STREAM("Points in surface: " << footprint->size());

    const tf::Vector3 up(0.0, 0.0, 1.0);
    const tf::Vector3 box_z = box_pose.getBasis().getColumn(2);
    const double angle = up.angle(box_z);
    ROS_INFO_STREAM("Angle between z vectors : " << angle);
    const tf::Vector3 axis = up.cross(box_z);

    tf::Transform footprint_pose = box_pose;
    if (std::fabs(angle) > angle_tolerance_)
    {
      ROS_INFO_STREAM("Rectifying pick pose z direction");
      tf::Quaternion correction = tf::Quaternion::getIdentity();
      if (axis.length() > MIN_ROTATION_AXIS_LENGTH)
      {
        correction = tf::Quaternion(axis, -angle);
      }
      else if (angle > M_PI_2)
      {
        // Upside down: any horizontal axis turns it upright; the box's own x keeps the footprint's yaw.
        correction = tf::Quaternion(tf::Vector3(1.0, 0.0, 0.0), -angle);
      }
      footprint_pose.setRotation(box_pose.getRotation() * correction);
    }

    const bool flat = !(a > 0.0f && b > 0.0f && std::isfinite(a) && std::isfinite(b));
    if (flat || !is_finite(footprint_pose))
    {
      if (flat)
      {
        ROS_WARN_STREAM("Box footprint of " << 2.0f * a << " by " << 2.0f * b << " has no area, nothing is cut out");
      }
      else
      {
        ROS_WARN_STREAM("Box pose is not a finite transform, nothing is cut out");
      }
      ROS_INFO_STREAM("Sensor cloud points: " << input.size());
      output = input;
      output.width = static_cast<uint32_t>(output.size());
      output.height = 1;
      ROS_INFO_STREAM("Filtered cloud points: " << output.size());
      return;
    }

    Eigen::Affine3d footprint_to_world;
    tf::transformTFToEigen(footprint_pose, footprint_to_world);
    pcl::transformPointCloud(*footprint, *footprint, footprint_to_world.cast<float>());

    Cloud::Ptr cloud(new Cloud(input));
    ROS_INFO_STREAM("Sensor cloud points: " << cloud->size());

    pcl::ExtractPolygonalPrismData<pcl::PointXYZ> prism;
    prism.setInputCloud(cloud);
    prism.setInputPlanarHull(footprint);
    prism.setHeightLimits(-PRISM_HEIGHT_LIMIT, PRISM_HEIGHT_LIMIT);
    pcl::PointIndices::Ptr inside(new pcl::PointIndices);
    prism.segment(*inside);

    pcl::ExtractIndices<pcl::PointXYZ> extract;
    extract.setInputCloud(cloud);
    extract.setIndices(inside);
    extract.setNegative(true);
    extract.filter(output);
    ROS_INFO_STREAM("Filtered cloud points: " << output.size());
  }

 private:
  friend struct TargetRecognitionProbe;  // unit tests drive the pure steps directly

  std::string ar_frame_id_;
  std::string world_frame_id_;
  float box_width_;
  float box_length_;
  sensor_msgs::PointCloud2 filtered_cloud_msg_;
  sensor_msgs::PointCloud2 sensor_cloud_msg_;
  bool cloud_received_ = false;
  std::mutex cloud_mutex_;  // guards sensor_cloud_msg_ and cloud_received_, written by the cloud intake's thread
  double box_filter_scale_;
  double angle_tolerance_;
  ros::ServiceServer target_recognition_server_;
  ros::CallbackQueue cloud_queue_;
  ros::Subscriber point_cloud_subscriber_;
  ros::Publisher filtered_cloud_publisher_;
  boost::shared_ptr<tf::TransformListener> transform_listener_;
};

#ifndef CRATE_LOCATOR_NO_MAIN
int main(int argc, char** argv)
{
  ros::init(argc, argv, "target_recognition_node");
  TargetRecognition recognition;
  if (recognition.init())
  {
    recognition.run();
  }
  return 0;
}
#endif
