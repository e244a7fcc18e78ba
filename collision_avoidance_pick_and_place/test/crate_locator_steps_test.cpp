// The height window and the footprint cut of crate_locator, driven directly without a master.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "../src/services/crate_locator.cpp"
#include "detection_log_capture.h"

// Tests the steps of crate_locator one by one by including its source, so file-local functions can
// be called as well as the node's methods. The probe sets the node's box size, scale and tolerance
// directly, and small helpers build clouds, poses and messages. The tests move from the height
// window and the footprint cut through point cleaning and message checks to locate_box, the
// request callback and the laying of exclusion poses. LogCapture collects log lines, which serve
// as evidence where a step reports something only there. No transform listener exists, so the
// callback is driven only with requests that are refused before a look-up.
struct TargetRecognitionProbe
{
  TargetRecognition node;

  void set_box(float length, float width)
  {
    node.box_length_ = length;
    node.box_width_ = width;
  }
  // A reference, so a test can both write the scale and read the default the node starts with;
  // tolerance() works the same way.
  double& scale()
  {
    return node.box_filter_scale_;
  }
  double& tolerance()
  {
    return node.angle_tolerance_;
  }
  void receive(const sensor_msgs::PointCloud2& msg)
  {
    // Hands the callback a shared copy, as a subscriber would get it, so the caller's message need
    // not outlive the call.
    node.point_cloud_callback(boost::make_shared<const sensor_msgs::PointCloud2>(msg));
  }
};

namespace
{
Cloud cloud_of(const std::vector<pcl::PointXYZ>& points)
{
  Cloud c;
  for (const auto& p : points)
  {
    // push_back keeps the cloud unorganised, with height 1 and width equal to its size.
    c.push_back(p);
  }
  return c;
}

tf::Transform at(double x, double y, double z, const tf::Quaternion& q = tf::Quaternion::getIdentity())
{
  return tf::Transform(q, tf::Vector3(x, y, z));
}

tf::Quaternion about(double x, double y, double z, double angle)
{
  // The angle is in radians. tf divides by the axis length, so the axis need not be a unit vector
  // but must not be zero.
  return tf::Quaternion(tf::Vector3(x, y, z), angle);
}

bool contains(const Cloud& c, const pcl::PointXYZ& p)
{
  for (const auto& q : c)
  {
    // Exact comparison is right here because the cut passes kept points on unchanged. A NaN
    // coordinate would never match.
    if (q.x == p.x && q.y == p.y && q.z == p.z)
    {
      return true;
    }
  }
  return false;
}

pcl::PointXYZ point_at(const tf::Vector3& v)
{
  // Pose arithmetic stays in double and is rounded to float once, at the end.
  return pcl::PointXYZ(static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z()));
}
}  // namespace

// Box 0.5 by 0.4 under a marker at (1.0, 2.0): the window bounds as single-precision values.
const float X_LOW = 0.8999999761581421f;
const float X_HIGH = 1.100000023841858f;
const float Y_LOW = 1.9199999570846558f;
const float Y_HIGH = 2.0799999237060547f;

TEST(HeightWindow, WorkedExampleBoundsToTheBit)
{
  // The infinities only give nextafter its direction, so each outside case is the very next float
  // beyond a bound.
  const float down = -std::numeric_limits<float>::infinity();
  const float up = std::numeric_limits<float>::infinity();
  struct Case
  {
    float x, y;
    bool inside;
  };
  // Both ends of both ranges belong to the window, and one float step further does not. An
  // exclusive comparison, or bounds computed with another rounding, fails here.
  const Case cases[] = {
      {X_LOW, 2.0f, true},
      {X_HIGH, 2.0f, true},
      {1.0f, Y_LOW, true},
      {1.0f, Y_HIGH, true},
      {std::nextafter(X_LOW, down), 2.0f, false},
      {std::nextafter(X_HIGH, up), 2.0f, false},
      {1.0f, std::nextafter(Y_LOW, down), false},
      {1.0f, std::nextafter(Y_HIGH, up), false},
  };
  // A heading of a rounding's size, as a tilted marker may carry, keeps the bounds of yaw 0 to the bit.
  const tf::Quaternion tilted = about(0.0, 1.0, 0.0, 0.1) * about(1.0, 0.0, 0.0, 0.2);
  // The headings are zero or of rounding size. The last pose is really tilted, by 0.1 and 0.2 rad,
  // yet its yaw is zero up to rounding.
  const tf::Quaternion turns[] = {tf::Quaternion::getIdentity(), about(0.0, 0.0, 1.0, 1e-19),
                                  about(0.0, 0.0, 1.0, 1e-12), about(0.0, 0.0, 1.0, -1e-9), tilted};
  TargetRecognitionProbe probe;
  probe.set_box(0.5f, 0.4f);
  for (const tf::Quaternion& turn : turns)
  {
    double yaw = 0.0, pitch = 0.0, roll = 0.0;
    // The yaw is needed only for the failure messages below.
    tf::Matrix3x3(turn).getEulerYPR(yaw, pitch, roll);
    for (const Case& c : cases)
    {
      // A value no cloud here can produce, so a height still at -7 proves that a miss writes
      // nothing.
      double height = -7.0;
      const bool found =
          probe.node.detect_box_height(cloud_of({pcl::PointXYZ(c.x, c.y, 0.25f)}), at(1.0, 2.0, 0.0, turn), height);
      EXPECT_EQ(c.inside, found) << "point at " << c.x << ", " << c.y << ", yaw " << yaw;
      // 0.25 is exact in float and double, and the mean of one point is the point itself, so exact
      // equality can be asked for.
      EXPECT_EQ(c.inside ? 0.25 : -7.0, height) << "point at " << c.x << ", " << c.y << ", yaw " << yaw;
    }
  }
}

TEST(HeightWindow, MeanOfEveryPointInTheWindowFloorIncluded)
{
  TargetRecognitionProbe probe;
  probe.set_box(0.5f, 0.4f);
  // Three points count: (0.3 + 0.3 + 0.0) / 3 = 0.2. Either of the points at height 5 would lift
  // the mean above 1.
  const Cloud cloud = cloud_of({
      pcl::PointXYZ(1.0f, 2.0f, 0.3f), pcl::PointXYZ(1.05f, 2.05f, 0.3f),
      pcl::PointXYZ(0.95f, 1.95f, 0.0f),  // floor seen through a gap: no z limit
      pcl::PointXYZ(1.2f, 2.0f, 5.0f),    // outside in x
      pcl::PointXYZ(1.0f, 2.1f, 5.0f),    // outside in y
  });
  const Cloud before = cloud;
  double height = 0.0;
  // The marker stands at height 9 to show that its own z plays no part in the result.
  ASSERT_TRUE(probe.node.detect_box_height(cloud, at(1.0, 2.0, 9.0), height));
  EXPECT_NEAR(0.2, height, 1e-6);
  double again = 0.0;
  // A second call on the same node must give the same bits, so nothing may carry over from the
  // first.
  ASSERT_TRUE(probe.node.detect_box_height(cloud, at(1.0, 2.0, 9.0), again));
  EXPECT_EQ(height, again);
  ASSERT_EQ(before.size(), cloud.size());
  for (std::size_t i = 0; i < cloud.size(); ++i)
  {
    EXPECT_EQ(before[i].z, cloud[i].z);
  }
}

TEST(HeightWindow, NoPointInTheWindowIsFalseAndLeavesTheHeight)
{
  const tf::Transform straight = at(1.0, 2.0, 0.0);
  const tf::Transform turned = at(1.0, 2.0, 0.0, about(0.0, 0.0, 1.0, 0.5));
  const Cloud on_marker = cloud_of({pcl::PointXYZ(1.0f, 2.0f, 0.1f)});
  struct Case
  {
    const char* what;
    float length, width;
    Cloud cloud;
    tf::Transform marker;
  };
  // A length of -0.5 puts the lower bound at 1.1 and the upper at 0.9, so not even a point on the
  // marker fits. The turned point lies 0.081 along the box's y, just past the 0.08 the window
  // reaches.
  const Case cases[] = {
      {"empty cloud", 0.5f, 0.4f, Cloud(), straight},
      {"only outside y", 0.5f, 0.4f, cloud_of({pcl::PointXYZ(1.0f, 2.5f, 0.1f), pcl::PointXYZ(1.0f, 1.5f, 0.1f)}),
       straight},
      {"negative length", -0.5f, 0.4f, on_marker, straight},
      {"negative width", 0.5f, -0.4f, on_marker, straight},
      {"zero length, point off the marker x", 0.0f, 0.4f, cloud_of({pcl::PointXYZ(1.001f, 2.0f, 0.1f)}), straight},
      {"turned, empty cloud", 0.5f, 0.4f, Cloud(), turned},
      {"turned, negative length", -0.5f, 0.4f, on_marker, turned},
      {"turned, negative width", 0.5f, -0.4f, on_marker, turned},
      {"turned, a point off its window only", 0.5f, 0.4f, cloud_of({point_at(turned * tf::Vector3(0.0, 0.081, 0.0))}),
       turned},
  };
  for (const Case& c : cases)
  {
    TargetRecognitionProbe probe;
    probe.set_box(c.length, c.width);
    // Each case starts from 42 and must end there, because the caller's height may change only
    // when a point is found.
    double height = 42.0;
    EXPECT_FALSE(probe.node.detect_box_height(c.cloud, c.marker, height)) << c.what;
    EXPECT_EQ(42.0, height) << c.what;
  }
}

TEST(HeightWindow, ZeroLengthKeepsPointsOnTheMarkerX)
{
  TargetRecognitionProbe probe;
  // With zero length both x bounds fall on the marker's 1.0. They are inclusive, so a point
  // exactly there still counts, while the 1.001 of the test above does not.
  probe.set_box(0.0f, 0.4f);
  double height = 0.0;
  EXPECT_TRUE(probe.node.detect_box_height(cloud_of({pcl::PointXYZ(1.0f, 2.0f, 0.4f)}), at(1.0, 2.0, 0.0), height));
  EXPECT_FLOAT_EQ(0.4f, static_cast<float>(height));
}

TEST(HeightWindow, TurnedBoxIsCutAlongItsOwnAxes)
{
  // A box 0.3 long and 0.08 wide under a marker at (0.6, 0.2): its window is 0.12 by 0.032 along the box's axes.
  // Points at (u, v) in the box's own frame, on the top (z 0.1) inside the window and on the table (z 0) outside.
  struct Case
  {
    const char* what;
    double yaw;
  };
  // Covers both signs, the quarter turn that swaps length and width, the half turn that flips both
  // axes, and a yaw so small that it is as good as none.
  const Case cases[] = {
      {"turned 0.8", 0.8},   {"a quarter turn", M_PI / 2}, {"turned back 2.5", -2.5},
      {"half a turn", M_PI}, {"a hair off zero", 1e-9},
  };
  struct Probe
  {
    double u, v;
    float z;
  };
  // The window reaches 0.06 along the box's length and 0.016 across it; these points stop 0.001
  // short of those limits, and the outside set begins 0.001 beyond them.
  const Probe inside[] = {{0.0, 0.0, 0.1f}, {0.059, 0.0, 0.1f}, {-0.059, 0.015, 0.1f}, {0.0, -0.015, 0.1f}};
  // Inside the world-aligned window of a turned box, but off its own window
  const Probe outside[] = {{0.061, 0.0, 0.0f}, {0.0, 0.017, 0.0f}, {-0.03, -0.05, 0.0f}, {0.07, 0.03, 0.0f}};
  for (const Case& c : cases)
  {
    const tf::Transform marker = at(0.6, 0.2, 0.1, about(0.0, 0.0, 1.0, c.yaw));
    Cloud cloud;
    // The two arrays decay to pointers, so the loop below cannot ask for their size: its 4 must
    // match the length of both.
    for (const Probe* set : {inside, outside})
    {
      for (int i = 0; i < 4; ++i)
      {
        cloud.push_back(point_at(marker * tf::Vector3(set[i].u, set[i].v, 0.0)));
        // The height is set after the transform, since the marker would give all points its own z
        // of 0.1. One table point let in by mistake would pull the mean to 0.4 / 5 = 0.08.
        cloud.back().z = set[i].z;
      }
    }
    TargetRecognitionProbe probe;
    probe.set_box(0.3f, 0.08f);
    LogCapture log;
    double height = 0.0;
    ASSERT_TRUE(probe.node.detect_box_height(cloud, marker, height)) << c.what;
    EXPECT_FLOAT_EQ(0.1f, static_cast<float>(height)) << c.what;
    // Compares the whole list, so a second info line fails as much as a different text.
    EXPECT_EQ(std::vector<std::string>{"Detected height is: 0.1"}, log.at(ros::console::levels::Info)) << c.what;
  }
}

// googletest builds a new fixture object for each test, so neither a changed scale or tolerance
// nor a log line passes from one test to the next.
class FootprintCut : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    probe.set_box(0.5f, 0.4f);  // with the default scale a footprint of 0.6 by 0.48
  }

  // The box pose comes first here and the sensor pose last, because most tests leave the sensor at
  // identity; filter_box takes them the other way round.
  Cloud cut(const tf::Transform& box, const Cloud& input, const tf::Transform& sensor = tf::Transform::getIdentity())
  {
    Cloud output;
    probe.node.filter_box(sensor, box, input, output);
    return output;
  }

  bool rectified() const
  {
    // Levelling shows only in the log. The count grows over a whole test, so a check that it did
    // not happen must come before any cut that levels.
    return log.count("Rectifying pick pose z direction") > 0;
  }

  TargetRecognitionProbe probe;
  // Declared after the probe and so constructed after it: what the node logs while it is being
  // built is not captured.
  LogCapture log;
};

TEST_F(FootprintCut, DefaultScaleGivesTheFootprintEdgesAndKeepsOrder)
{
  // a = 0.30000001192092896, b = 0.24000000953674316 about the pose at (1, 2, 0.5)
  const Cloud input = cloud_of({
      pcl::PointXYZ(1.0f + 0.31f, 2.0f, 0.5f),        // kept
      pcl::PointXYZ(1.0f + 0.29f, 2.0f, 0.5f),        // cut
      pcl::PointXYZ(1.0f - 0.29f, 2.0f, 0.5f),        // cut
      pcl::PointXYZ(1.0f - 0.31f, 2.0f, 0.5f),        // kept
      pcl::PointXYZ(1.0f, 2.0f + 0.23f, 0.5f),        // cut
      pcl::PointXYZ(1.0f, 2.0f + 0.25f, 0.5f),        // kept
      pcl::PointXYZ(1.0f, 2.0f - 0.25f, 0.5f),        // kept
      pcl::PointXYZ(1.0f, 2.0f, 0.5f + 9.9f),         // cut: within 10 of the plane
      pcl::PointXYZ(1.0f, 2.0f, 0.5f + 10.5f),        // kept
      pcl::PointXYZ(1.0f, 2.0f, 0.5f - 9.9f),         // cut
      pcl::PointXYZ(1.0f + 0.2f, 2.0f - 0.2f, 0.0f),  // cut
  });
  const Cloud output = cut(at(1.0, 2.0, 0.5), input);
  // Indices into input. Comparing position by position also proves that the kept points stay in
  // their order.
  const std::vector<int> kept = {0, 3, 5, 6, 8};
  ASSERT_EQ(kept.size(), output.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
  {
    EXPECT_EQ(input[kept[i]].x, output[i].x) << i;
    EXPECT_EQ(input[kept[i]].y, output[i].y) << i;
    EXPECT_EQ(input[kept[i]].z, output[i].z) << i;
  }
  EXPECT_EQ(1u, output.height);
  EXPECT_FALSE(rectified());

  const std::vector<std::string> info = log.at(ros::console::levels::Info);
  const std::vector<std::string> expected = {"Points in surface: 5", "Angle between z vectors : 0",
                                             "Sensor cloud points: 11", "Filtered cloud points: 5"};
  EXPECT_EQ(expected, info);
}

TEST_F(FootprintCut, ScaleAndHeaderAreUsed)
{
  // Half the length is now 0.25, which parts 0.24 from 0.26. Under the default scale it would be
  // 0.3 and both points would go.
  probe.scale() = 1.0;
  Cloud input = cloud_of({pcl::PointXYZ(0.24f, 0.0f, 0.0f), pcl::PointXYZ(0.26f, 0.0f, 0.0f)});
  input.header.frame_id = "sensor_frame";
  input.header.stamp = 1234567;
  const Cloud output = cut(at(0.0, 0.0, 0.0), input);
  ASSERT_EQ(1u, output.size());
  EXPECT_FLOAT_EQ(0.26f, output[0].x);
  EXPECT_EQ("sensor_frame", output.header.frame_id);
  EXPECT_EQ(1234567u, output.header.stamp);
}

TEST_F(FootprintCut, SensorPoseHasNoEffect)
{
  const Cloud input = cloud_of({pcl::PointXYZ(0.1f, 0.1f, 0.0f), pcl::PointXYZ(1.0f, 0.0f, 0.0f)});
  const Cloud plain = cut(at(0.0, 0.0, 0.0), input);
  // The sensor is moved and turned by a large amount, so any use of its pose would shift the
  // footprint off the point at (0.1, 0.1).
  const Cloud moved = cut(at(0.0, 0.0, 0.0), input, at(3.0, -2.0, 1.5, about(0.3, 0.4, 0.5, 1.2)));
  ASSERT_EQ(1u, plain.size());
  ASSERT_EQ(1u, moved.size());
  EXPECT_EQ(plain[0].x, moved[0].x);
}

TEST_F(FootprintCut, TiltEqualToTheToleranceIsNotRectifiedAboveItIs)
{
  const tf::Transform box = at(0.0, 0.0, 0.0, about(1.0, 0.0, 0.0, 0.01));
  // Measured from the pose rather than taken as 0.01, since rounding on the way through the
  // quaternion can change the last bits. Column 2 of the basis is the box's z axis in the world.
  const double tilt = tf::Vector3(0.0, 0.0, 1.0).angle(box.getBasis().getColumn(2));
  const Cloud input = cloud_of({pcl::PointXYZ(0.0f, 0.0f, 0.0f)});

  // This half must run first: the log is not cleared in between, so a line from the second cut
  // would spoil the check.
  probe.tolerance() = tilt;
  cut(box, input);
  EXPECT_FALSE(rectified());

  // The next double below the tilt, the smallest step that makes the tilt exceed the tolerance.
  probe.tolerance() = std::nextafter(tilt, 0.0);
  cut(box, input);
  EXPECT_TRUE(rectified());
}

TEST_F(FootprintCut, TiltAboutXOnlyIsLevelled)
{
  // Tilted by 0.3 rad the prism would miss a point 9.9 straight above the footprint by 9.9 sin 0.3 = 2.9.
  const tf::Vector3 origin(1.0, 2.0, 0.5);
  const Cloud input = cloud_of({point_at(origin + tf::Vector3(0.0, 0.0, 9.9))});
  // An empty output means the only point was cut. At 2.9 off a tilted prism, against a half width
  // of 0.24, it is reached only by a levelled one.
  EXPECT_TRUE(cut(tf::Transform(about(1.0, 0.0, 0.0, 0.3), origin), input).empty());
  EXPECT_TRUE(rectified());
}

TEST_F(FootprintCut, CorrectionActsInTheBoxFrame)
{
  // 0.5 rad about z, then 0.3 rad about the turned x: the correction multiplied on the right leaves the
  // footprint's normal at (-0.1078, -0.0983, 0.9893), not straight up.
  const tf::Quaternion turn = about(0.0, 0.0, 1.0, 0.5) * about(1.0, 0.0, 0.0, 0.3);
  const tf::Vector3 origin(1.0, 2.0, 0.5);
  const tf::Vector3 normal(-0.1078, -0.0983, 0.9893);
  // The rounded normal is brought back to unit length first. At 9.9 along it the point is about
  // 1.44 off the vertical, far more than the footprint's half diagonal of 0.38, so a prism can
  // hold this point or straight_up but not both.
  const pcl::PointXYZ along_normal = point_at(origin + normal.normalized() * 9.9);
  const pcl::PointXYZ straight_up = point_at(origin + tf::Vector3(0.0, 0.0, 9.9));
  const Cloud output = cut(tf::Transform(turn, origin), cloud_of({along_normal, straight_up}));
  EXPECT_TRUE(rectified());
  // The point along the leaning normal is gone and the one straight above remains, which pins down
  // how the correction is applied: a fully upright prism would give the reverse.
  ASSERT_EQ(1u, output.size());
  EXPECT_TRUE(contains(output, straight_up));
}

TEST_F(FootprintCut, UpsideDownPoseIsTurnedUprightAboutItsX)
{
  // z straight down gives no axis to turn about; the footprint must still lie at the pose, yaw kept.
  const double yaw = 0.5;
  // The half turn about x is applied within the yawed frame, so the box's x axis keeps its heading
  // while y and z are reversed.
  const tf::Quaternion down = about(0.0, 0.0, 1.0, yaw) * about(1.0, 0.0, 0.0, M_PI);
  const tf::Vector3 origin(1.0, 2.0, 0.5);
  const tf::Vector3 along_x(std::cos(yaw), std::sin(yaw), 0.0);
  const tf::Vector3 along_y(-std::sin(yaw), std::cos(yaw), 0.0);
  // Both side points lie 0.28 from the pose, between the half width of 0.24 and the half length of
  // 0.3. A footprint turned by a quarter would cut the other one.
  const pcl::PointXYZ in_length = point_at(origin + along_x * 0.28);  // inside a = 0.3
  const pcl::PointXYZ out_width = point_at(origin + along_y * 0.28);  // outside b = 0.24
  const pcl::PointXYZ above = point_at(origin + tf::Vector3(0.0, 0.0, 9.0));
  const Cloud output = cut(tf::Transform(down, origin), cloud_of({in_length, out_width, above}));
  EXPECT_TRUE(rectified());
  ASSERT_EQ(1u, output.size());
  EXPECT_TRUE(contains(output, out_width));
}

TEST_F(FootprintCut, DegenerateFootprintOrPoseRemovesNothingAndWarns)
{
  // Both points lie well inside a normal footprint, so a cut that took place by mistake would show
  // in the count.
  const Cloud input = cloud_of({pcl::PointXYZ(0.0f, 0.0f, 0.0f), pcl::PointXYZ(0.01f, 0.0f, 0.0f)});
  struct Case
  {
    const char* what;
    float length, width;
    tf::Transform pose;
  };
  tf::Transform zero_quaternion;
  // A default message pose has a quaternion of four zeros, unlike the identity with w = 1.
  tf::poseMsgToTF(geometry_msgs::Pose(), zero_quaternion);  // orientation all zero: not a rotation
  const Case cases[] = {
      {"zero length", 0.0f, 0.4f, at(0.0, 0.0, 0.0)},
      {"zero width", 0.5f, 0.0f, at(0.0, 0.0, 0.0)},
      {"zero quaternion", 0.5f, 0.4f, zero_quaternion},
  };
  for (const Case& c : cases)
  {
    // The loop shares one log, and the counts below are meant for a single case.
    log.lines.clear();
    probe.set_box(c.length, c.width);
    const Cloud output = cut(c.pose, input);
    ASSERT_EQ(input.size(), output.size()) << c.what;
    EXPECT_EQ(input[1].x, output[1].x) << c.what;
    EXPECT_EQ(1u, log.at(ros::console::levels::Warn).size()) << c.what;
    EXPECT_EQ(1, log.count("Filtered cloud points: 2")) << c.what;
  }
}

TEST(PointCleaning, NonFiniteAndOriginPointsLeaveInOrder)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The smallest positive float. Its square underflows to zero, so an origin test on the squared
  // length would wrongly drop the point.
  const float tiny = std::numeric_limits<float>::denorm_min();
  Cloud cloud = cloud_of({
      pcl::PointXYZ(1.0f, 0.0f, 0.0f),    // kept
      pcl::PointXYZ(nan, 0.0f, 0.0f),     // gone
      pcl::PointXYZ(0.0f, 0.0f, 0.0f),    // gone: the sensor's origin
      pcl::PointXYZ(2.0f, 0.0f, 0.0f),    // kept
      pcl::PointXYZ(0.0f, 0.0f, nan),     // gone
      pcl::PointXYZ(-0.0f, 0.0f, -0.0f),  // gone: the origin as well
      pcl::PointXYZ(0.0f, -inf, 0.0f),    // gone
      pcl::PointXYZ(0.0f, 0.0f, tiny),    // kept: beside the origin is a place
      pcl::PointXYZ(3.0f, 0.0f, 0.0f),    // kept
  });
  // Makes the cloud look like a 3 by 3 image. Once points leave, the grid has no meaning, so it
  // must come back as 4 by 1.
  cloud.width = 3;
  cloud.height = 3;
  cloud.is_dense = true;  // a sensor may claim so
  // The marker as seen from the sensor. All finite points here are within a few metres of it, so
  // nothing counts as beyond range.
  const DroppedPoints dropped = drop_points_without_return(cloud, tf::Vector3(0.4, 0.2, -1.4));
  EXPECT_EQ(5u, dropped.without_return);
  EXPECT_EQ(0u, dropped.beyond_range);
  ASSERT_EQ(4u, cloud.size());
  EXPECT_EQ(4u, cloud.width);
  EXPECT_EQ(1u, cloud.height);
  EXPECT_EQ(1.0f, cloud[0].x);
  EXPECT_EQ(2.0f, cloud[1].x);
  EXPECT_EQ(tiny, cloud[2].z);
  EXPECT_EQ(3.0f, cloud[3].x);

  Cloud clean = cloud_of({pcl::PointXYZ(1.0f, 2.0f, 3.0f)});
  // The reverse of the false claim above: after cleaning, every point is finite and the flag must
  // say so, even if nothing was dropped.
  clean.is_dense = false;
  const DroppedPoints none = drop_points_without_return(clean, tf::Vector3(0.4, 0.2, -1.4));
  EXPECT_EQ(0u, none.without_return + none.beyond_range);
  EXPECT_EQ(1u, clean.size());
  EXPECT_TRUE(clean.is_dense);
}

TEST(PointCleaning, PointsBeyondTheRangeOfAnySensorLeave)
{
  // The range is measured from the marker, wherever the origin of the cloud's frame lies: beside the sensor, or
  // 25 km away in a map frame.
  const float big = std::numeric_limits<float>::max();
  // The second marker is 25 km from the frame's origin. Measuring from that origin would drop the
  // very points that must stay.
  for (const tf::Vector3& marker : {tf::Vector3(0.0, 0.0, 0.0), tf::Vector3(15000.0, -20000.0, 0.0)})
  {
    const auto from_marker = [&marker](double x, double y, double z)
    {
      return pcl::PointXYZ(static_cast<float>(marker.x() + x), static_cast<float>(marker.y() + y),
                           static_cast<float>(marker.z() + z));
    };
    // Seven points: one without a return, four beyond range, two kept. The limit is inclusive, and
    // 15000 + 10000 is exact in float. The step past it is taken in z, where both markers are 0;
    // floats near 10000 are about 0.001 apart, so it survives the rounding.
    Cloud cloud = cloud_of({
        from_marker(10000.0, 0.0, 0.0),       // kept: on the range
        from_marker(3e19, 0.0, 0.0),          // gone
        from_marker(6000.0, 6000.0, 6000.0),  // gone: 10392 away
        from_marker(-1.0, 2.0, -3.0),         // kept
        pcl::PointXYZ(big, big, big),         // gone: its squared distance is far beyond a float
        from_marker(0.0, 0.0, -10000.001f),   // gone
        pcl::PointXYZ(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f),  // gone, without a return
    });
    const DroppedPoints dropped = drop_points_without_return(cloud, marker);
    // The NaN point is counted once, under its first reason, and not also as out of range.
    EXPECT_EQ(1u, dropped.without_return) << marker.x();
    EXPECT_EQ(4u, dropped.beyond_range) << marker.x();
    ASSERT_EQ(2u, cloud.size()) << marker.x();
    EXPECT_EQ(static_cast<float>(marker.x() + 10000.0), cloud[0].x);
    EXPECT_EQ(-3.0f, cloud[1].z);
  }
}

TEST(CloudCheck, RefusesCloudsTheConversionWouldMisread)
{
  Cloud cloud = cloud_of({pcl::PointXYZ(1.0f, 2.0f, 3.0f), pcl::PointXYZ(4.0f, 5.0f, 6.0f)});
  sensor_msgs::PointCloud2 good;
  pcl::toROSMsg(cloud, good);
  // The unchanged message must pass first, so that each refusal below can come only from its
  // single change.
  EXPECT_TRUE(is_readable_xyz_cloud(good));

  sensor_msgs::PointCloud2 short_data = good;
  // One missing byte is enough: the last point would be read past the end of the data.
  short_data.data.resize(short_data.data.size() - 1);
  EXPECT_FALSE(is_readable_xyz_cloud(short_data));

  sensor_msgs::PointCloud2 no_z = good;
  // Removing the last field and renaming any z still present leaves no z, whatever order the
  // conversion wrote the fields in.
  no_z.fields.pop_back();
  for (auto& f : no_z.fields)
  {
    if (f.name == "z")
    {
      f.name = "intensity";
    }
  }
  EXPECT_FALSE(is_readable_xyz_cloud(no_z));

  sensor_msgs::PointCloud2 doubles = good;
  // Only the declared type changes; the bytes and offsets still hold floats.
  doubles.fields[0].datatype = sensor_msgs::PointField::FLOAT64;
  EXPECT_FALSE(is_readable_xyz_cloud(doubles));

  sensor_msgs::PointCloud2 wide = good;
  // Claims a million points over data for two, so the size must be checked against the data and
  // not taken from the header.
  wide.width = 1000000;
  EXPECT_FALSE(is_readable_xyz_cloud(wide));

  // A count other than one: the conversion would find no match and leave every coordinate at zero.
  for (const uint32_t count : {0u, 2u, 3u})
  {
    sensor_msgs::PointCloud2 counted = good;
    counted.fields[1].count = count;
    EXPECT_FALSE(is_readable_xyz_cloud(counted)) << "y of count " << count;
  }
}

TEST(CloudCheck, EveryCloudItAcceptsIsReadInFull)
{
  // x, y, z of count 1 among other fields, in another order and with padding: the conversion fills them all.
  sensor_msgs::PointCloud2 msg;
  msg.height = 1;
  msg.width = 2;
  // Five floats make 20 bytes and 4 bytes of padding follow, so two points fill a row of 48.
  msg.point_step = 24;
  msg.row_step = 48;
  const char* names[] = {"intensity", "z", "x", "ring", "y"};
  const uint32_t offsets[] = {0, 4, 8, 12, 16};
  for (int i = 0; i < 5; ++i)
  {
    sensor_msgs::PointField f;
    f.name = names[i];
    f.offset = offsets[i];
    f.datatype = sensor_msgs::PointField::FLOAT32;
    f.count = 1;
    msg.fields.push_back(f);
  }
  msg.data.resize(48);
  // Laid out as intensity, z, x, ring, y, padding: the first row 9, 3, 1, 9, 2, 0 must be read as
  // the point (1, 2, 3). The nines would show up if a neighbouring field were read instead.
  const float values[2][6] = {{9.0f, 3.0f, 1.0f, 9.0f, 2.0f, 0.0f}, {9.0f, 6.0f, 4.0f, 9.0f, 5.0f, 0.0f}};
  std::memcpy(msg.data.data(), values, sizeof values);
  ASSERT_TRUE(is_readable_xyz_cloud(msg));
  Cloud cloud;
  pcl::fromROSMsg(msg, cloud);
  ASSERT_EQ(2u, cloud.size());
  EXPECT_EQ(1.0f, cloud[0].x);
  EXPECT_EQ(2.0f, cloud[0].y);
  EXPECT_EQ(3.0f, cloud[0].z);
  EXPECT_EQ(4.0f, cloud[1].x);
  EXPECT_EQ(5.0f, cloud[1].y);
  EXPECT_EQ(6.0f, cloud[1].z);
}

namespace
{
// The sensor 1.5 above the table, axes parallel to the world's; a 0.3 by 0.3 box top 0.1 high at (0.6, 0.2)
const tf::Transform SENSOR = at(0.2, 0.0, 1.5);
// Seen from the sensor this is (0.4, 0.2, -1.4), the centre of the box top that table_with_box
// draws.
const tf::Transform MARKER = at(0.6, 0.2, 0.1);

// rows by columns of table and box top in the sensor frame, no noise
Cloud table_with_box(int rows, int cols)
{
  Cloud c;
  for (int r = 0; r < rows; ++r)
  {
    for (int col = 0; col < cols; ++col)
    {
      const float x = -0.2f + 1.0f * col / cols;
      const float y = -0.5f + 1.0f * r / rows;
      // The box is drawn in the sensor frame: its top at -1.4 and the table at -1.5 are the
      // world's 0.1 and 0 less the sensor's 1.5.
      const bool on_box = std::fabs(x - 0.4f) < 0.15f && std::fabs(y - 0.2f) < 0.15f;
      c.push_back(pcl::PointXYZ(x, y, on_box ? -1.4f : -1.5f));
    }
  }
  return c;
}

sensor_msgs::PointCloud2 message_of(const Cloud& cloud, const std::string& frame = "sensor_frame")
{
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(cloud, msg);
  // Set after the conversion, which writes the cloud's own header into the message.
  msg.header.frame_id = frame;
  return msg;
}
}  // namespace

TEST(LocateBox, PointsAtTheSensorOriginAreNoMeasurement)
{
  // Pixels without a return, sent as (0, 0, 0), would swamp the outlier statistics and take the box top with them.
  Cloud cloud = table_with_box(80, 80);
  // Inserted after the first 3000 points, so the scan continues behind them and cutting off one
  // end of the cloud would not do. 6,400 + 200,000 gives the 206,400 in the log line.
  cloud.insert(cloud.begin() + 3000, 200000, pcl::PointXYZ(0.0f, 0.0f, 0.0f));
  TargetRecognitionProbe probe;
  probe.set_box(0.3f, 0.3f);
  LogCapture log;
  tf::Transform box;
  ASSERT_TRUE(probe.node.locate_box(message_of(cloud), MARKER, SENSOR, {}, box));
  EXPECT_NEAR(0.1, box.getOrigin().z(), 1e-6);
  EXPECT_EQ(1, log.count("Dropped 200000 of 206400 cloud points that are not finite or lie at the sensor origin "
                         "(0, 0, 0)"));
}

TEST(LocateBox, FarPointsLeaveWithALineAndTheStraysStillGo)
{
  // Stray points above the box top, which the outlier removal takes away, and one point so far that its distances
  // overflow single precision: it must not switch the removal off and let the strays lift the box top. A cloud may
  // come in a frame whose origin lies far from the scene (a map frame): its points are no farther from the box.
  struct Case
  {
    const char* what;
    pcl::PointXYZ far;
    double frame_off;  // the origin of the cloud's frame lies this far along the world's -x from the sensor [m]
  };
  // A far point whose x is 0 stands for no far point at all. In the cases 15 and 100 km off, the
  // whole scene lies beyond 10 km from its frame's origin, yet nothing may be dropped for that.
  const Case cases[] = {
      {"none", pcl::PointXYZ(0.0f, 0.0f, 0.0f), 0.0},
      {"(3e19, 0, 0)", pcl::PointXYZ(3e19f, 0.0f, 0.0f), 0.0},
      {"(3e38, 3e38, 3e38)", pcl::PointXYZ(3e38f, 3e38f, 3e38f), 0.0},
      {"(1e10, 0, 0)", pcl::PointXYZ(1e10f, 0.0f, 0.0f), 0.0},
      {"none, in a frame 15 km off", pcl::PointXYZ(0.0f, 0.0f, 0.0f), 15000.0},
      {"(3e19, 0, 0), in a frame 15 km off", pcl::PointXYZ(3e19f, 0.0f, 0.0f), 15000.0},
      {"none, in a frame 100 km off", pcl::PointXYZ(0.0f, 0.0f, 0.0f), 100000.0},
  };
  for (const Case& c : cases)
  {
    Cloud cloud = table_with_box(80, 80);
    for (int i = 0; i < 6; ++i)
    {
      // Six strays at world heights of 0.15 to 0.20. Their x of 0.40 to 0.45 is inside the window,
      // which ends at 0.46, so any that survives lifts the measured height.
      cloud.push_back(pcl::PointXYZ(0.4f + 0.01f * i, 0.2f, -1.35f + 0.01f * i));
    }
    for (pcl::PointXYZ& p : cloud)
    {
      // Shifted before the far point is added, so that point keeps the coordinates its case names.
      p.x = static_cast<float>(p.x + c.frame_off);
    }
    const bool with_far = c.far.x != 0.0f;
    if (with_far)
    {
      cloud.push_back(c.far);
    }
    // Moving the frame's origin back by the same distance cancels the shift, so the scene stays
    // where it was in the world.
    const tf::Transform frame =
        at(SENSOR.getOrigin().x() - c.frame_off, SENSOR.getOrigin().y(), SENSOR.getOrigin().z());
    TargetRecognitionProbe probe;
    probe.set_box(0.3f, 0.3f);
    LogCapture log;
    tf::Transform box;
    ASSERT_TRUE(probe.node.locate_box(message_of(cloud), MARKER, frame, {}, box)) << c.what;
    EXPECT_NEAR(0.1, box.getOrigin().z(), 1e-6) << c.what;
    // The size already includes the far point: 6,400 + 6 + 1 = 6,407.
    const std::string line =
        "Dropped 1 of " + std::to_string(cloud.size()) +
        " cloud points farther than 10000 m from the marker, where no sensor that sees it measures";
    EXPECT_EQ(with_far ? 1 : 0, log.count(line)) << c.what;
    // Counts every line that starts a drop report, so with the check above no second kind of
    // report can slip through.
    EXPECT_EQ(with_far ? 1 : 0, log.count("Dropped ")) << c.what;
  }
}

TEST(LocateBox, CopiesOfOnePointAreAnsweredQuickly)
{
  // Every copy lies exactly at the marker, at height 0.1 in the world.
  const Cloud same(100000, 1, pcl::PointXYZ(0.4f, 0.2f, -1.4f));
  TargetRecognitionProbe probe;
  probe.set_box(0.3f, 0.3f);
  tf::Transform box;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(probe.node.locate_box(message_of(same), MARKER, SENSOR, {}, box));
  // a guard against the quadratic search only, far above the time it takes
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  EXPECT_NEAR(0.1, box.getOrigin().z(), 1e-4);  // the centroid sums 100,000 floats
}

TEST(Request, RefusedBeforeAnyTransformWaitWithOneError)
{
  sensor_msgs::PointCloud2 good = message_of(table_with_box(20, 20));
  sensor_msgs::PointCloud2 y_of_two = good;
  for (auto& f : y_of_two.fields)
  {
    // Only y gets a count of 2; the other fields keep theirs.
    f.count = f.name == "y" ? 2 : f.count;
  }
  const sensor_msgs::PointCloud2 no_frame = message_of(table_with_box(20, 20), "");
  const sensor_msgs::PointCloud2 slash_frame = message_of(table_with_box(20, 20), "/");
  sensor_msgs::PointCloud2 big_endian = good;
  big_endian.is_bigendian = true;
  const sensor_msgs::PointCloud2 empty = message_of(Cloud());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  geometry_msgs::Pose place;
  place.orientation.w = 1.0;
  // One more than a request may carry.
  const std::vector<geometry_msgs::Pose> too_many(101, place);
  std::vector<geometry_msgs::Pose> nan_position(3, place);
  // The defect sits in the second of three poses, so the message must name index 1 and not just
  // the first pose.
  nan_position[1].position.x = nan;
  std::vector<geometry_msgs::Pose> zero_quaternion(2, place);
  zero_quaternion[1].orientation.w = 0.0;
  std::vector<geometry_msgs::Pose> nan_quaternion(1, place);
  nan_quaternion[0].orientation.z = nan;
  struct Case
  {
    const char* what;
    std::vector<double> dims;
    // A null pointer means that no cloud is sent to the node before the request.
    const sensor_msgs::PointCloud2* cloud;
    std::string world, marker;
    std::vector<std::string> errors;
    // The default lets the cases without exclusion poses leave out this last member.
    std::vector<geometry_msgs::Pose> exclusions = {};
  };
  // Each case spoils one thing in a request that is otherwise in order. The expected lists are
  // complete: a missing or an empty cloud logs two error lines, all others one.
  const Case cases[] = {
      {"no cloud yet",
       {0.3, 0.3, 0.1},
       nullptr,
       "world_frame",
       "ar_frame",
       {"Cloud message is invalid, returning detection failure", "No cloud has arrived on 'sensor_cloud' yet"}},
      {"an empty cloud",
       {0.3, 0.3, 0.1},
       &empty,
       "world_frame",
       "ar_frame",
       {"Cloud message is invalid, returning detection failure",
        "The latest cloud on 'sensor_cloud' holds no point data"}},
      {"big-endian cloud",
       {0.3, 0.3, 0.1},
       &big_endian,
       "world_frame",
       "ar_frame",
       {"Cloud message is big-endian, a byte order this service does not read, returning detection failure"}},
      {"101 exclusion poses",
       {0.3, 0.3, 0.1},
       &good,
       "world_frame",
       "ar_frame",
       {"Request has 101 exclusion poses, more than the 100 one request may carry, returning detection failure"},
       too_many},
      {"an exclusion pose at NaN",
       {0.3, 0.3, 0.1},
       &good,
       "world_frame",
       "ar_frame",
       {"Exclusion pose 1 cannot be laid: its position (nan, 0, 0) is not finite as a single-precision point, "
        "returning detection failure"},
       nan_position},
      {"an exclusion pose with a zero quaternion",
       {0.3, 0.3, 0.1},
       &good,
       "world_frame",
       "ar_frame",
       {"Exclusion pose 1 cannot be laid: its orientation (0, 0, 0, 0) is not a rotation, returning detection "
        "failure"},
       zero_quaternion},
      {"an exclusion pose with a NaN quaternion",
       {0.3, 0.3, 0.1},
       &good,
       "world_frame",
       "ar_frame",
       {"Exclusion pose 0 cannot be laid: its orientation (0, 0, nan, 1) is not a rotation, returning detection "
        "failure"},
       nan_quaternion},
      {"one dimension",
       {0.3},
       &good,
       "world_frame",
       "ar_frame",
       {"Box shape needs a finite length and width as its first two dimensions (it has 1 dimensions), returning "
        "detection failure"}},
      {"length beyond float",
       {1e39, 0.3},
       &good,
       "world_frame",
       "ar_frame",
       {"Box length and width must be finite single-precision numbers, got 1e+39 and 0.3, returning detection "
        "failure"}},
      {"width beyond float",
       {0.3, 1e300},
       &good,
       "world_frame",
       "ar_frame",
       {"Box length and width must be finite single-precision numbers, got 0.3 and 1e+300, returning detection "
        "failure"}},
      {"negative length beyond float",
       {-1e39, 0.3},
       &good,
       "world_frame",
       "ar_frame",
       {"Box length and width must be finite single-precision numbers, got -1e+39 and 0.3, returning detection "
        "failure"}},
      {"NaN width",
       {0.3, nan},
       &good,
       "world_frame",
       "ar_frame",
       {"Box length and width must be finite single-precision numbers, got 0.3 and nan, returning detection "
        "failure"}},
      {"y of count 2",
       {0.3, 0.3},
       &y_of_two,
       "world_frame",
       "ar_frame",
       {"Cloud message lacks float32 x, y and z fields or holds less data than its size, returning detection "
        "failure"}},
      {"cloud without frame",
       {0.3, 0.3},
       &no_frame,
       "world_frame",
       "ar_frame",
       {"Cloud message has no frame id, returning detection failure"}},
      {"cloud in the frame '/'",
       {0.3, 0.3},
       &slash_frame,
       "world_frame",
       "ar_frame",
       {"Cloud message has no frame id, returning detection failure"}},
      {"marker frame '/'",
       {0.3, 0.3},
       &good,
       "world_frame",
       "/",
       {"transform lookup from '/' into 'world_frame' failed: a frame name is empty"}},
      {"empty world frame",
       {0.3, 0.3},
       &good,
       "",
       "ar_frame",
       {"transform lookup from 'ar_frame' into '' failed: a frame name is empty"}},
      {"empty marker frame",
       {0.3, 0.3},
       &good,
       "world_frame",
       "",
       {"transform lookup from '' into 'world_frame' failed: a frame name is empty"}},
  };
  for (const Case& c : cases)
  {
    // A new node for each case; a reused one would still hold the previous case's cloud.
    TargetRecognitionProbe probe;
    if (c.cloud)
    {
      probe.receive(*c.cloud);
    }
    collision_avoidance_pick_and_place::GetTargetPose::Request req;
    req.world_frame_id = c.world;
    req.ar_frame_id = c.marker;
    req.box_shape.type = shape_msgs::SolidPrimitive::BOX;
    req.box_shape.dimensions = c.dims;
    req.exclusion_poses = c.exclusions;
    collision_avoidance_pick_and_place::GetTargetPose::Response res;
    res.succeeded = true;  // to see it written
    // Starts after the cloud was delivered, so the errors compared below come from the request
    // alone.
    LogCapture log;
    // No transform listener exists: a case that reached a look-up would crash here.
    EXPECT_TRUE(probe.node.target_recognition_callback(req, res)) << c.what;
    // The service call itself returns true even on a refusal. The failure is carried by succeeded,
    // which a client must check.
    EXPECT_FALSE(res.succeeded) << c.what;
    // A w of 0 is the default of the message, so no pose was written into a refused response.
    EXPECT_EQ(0.0, res.target_pose.orientation.w) << c.what;
    EXPECT_EQ(c.errors, log.at(ros::console::levels::Error)) << c.what;
  }
}

TEST(ExclusionPose, LaidAsTfLaysItWithTinyAndHugeQuaternionsNormalised)
{
  struct Case
  {
    const char* what;
    double x, y, z, w;
    tf::Quaternion rotation;  // what the pose stands for
  };
  // Sine and cosine of 45 degrees, the half angle of a quarter turn. Written three times as long,
  // the quaternion must still stand for the same turn.
  const double half = std::sqrt(0.5);
  // Squaring the extreme components fails in double: 1e-200 squared underflows to 0 and 1e300
  // squared overflows to infinity. Such quaternions can be normalised only if they are scaled
  // before their length is taken.
  const Case cases[] = {
      {"identity", 0.0, 0.0, 0.0, 1.0, tf::Quaternion::getIdentity()},
      {"turned 0.3 about z", 0.0, 0.0, std::sin(0.15), std::cos(0.15), about(0.0, 0.0, 1.0, 0.3)},
      {"a quarter turn about x, written long", half * 3.0, 0.0, 0.0, half * 3.0, about(1.0, 0.0, 0.0, M_PI / 2)},
      {"tiny", 0.0, 0.0, 0.0, 1e-200, tf::Quaternion::getIdentity()},
      {"tiny and turned", 0.0, 0.0, 1e-300, 1e-300, about(0.0, 0.0, 1.0, M_PI / 2)},
      {"huge", 1e300, 0.0, 0.0, 0.0, about(1.0, 0.0, 0.0, M_PI)},
      {"beside the smallest", 0.0, 5e-324, 0.0, 0.0, about(0.0, 1.0, 0.0, M_PI)},
  };
  for (const Case& c : cases)
  {
    geometry_msgs::Pose pose;
    pose.position.x = 1.0;
    pose.position.y = -2.0;
    pose.position.z = 0.5;
    pose.orientation.x = c.x;
    pose.orientation.y = c.y;
    pose.orientation.z = c.z;
    pose.orientation.w = c.w;
    tf::Transform laid;
    ASSERT_EQ("", lay_pose(pose, laid)) << c.what;
    EXPECT_EQ(tf::Vector3(1.0, -2.0, 0.5), laid.getOrigin()) << c.what;
    // Compares matrices rather than quaternions, since q and -q stand for the same rotation.
    const tf::Matrix3x3 expected(c.rotation);
    for (int row = 0; row < 3; ++row)
    {
      for (int col = 0; col < 3; ++col)
      {
        EXPECT_NEAR(expected[row][col], laid.getBasis()[row][col], 1e-12) << c.what;
      }
    }
    // Where tf takes the quaternion as it is, the pose is laid to the bit as tf lays it.
    const double length2 = c.x * c.x + c.y * c.y + c.z * c.z + c.w * c.w;
    // tf divides 2 by the squared length, so both numbers must be normal doubles for its result to
    // serve as a reference. The identity, the 0.3 turn and the long quarter turn, with a squared
    // length of 9, qualify; the tiny and huge ones do not.
    if (std::isnormal(length2) && std::isnormal(2.0 / length2))
    {
      tf::Transform by_tf;
      tf::poseMsgToTF(pose, by_tf);
      EXPECT_EQ(by_tf.getBasis(), laid.getBasis()) << c.what;
    }
  }
}

TEST(ExclusionPose, NamesWhatKeepsItFromBeingLaid)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* what;
    double px, py, pz, qx, qy, qz, qw;
    std::string defect;
  };
  // 1e39 is an ordinary double but exceeds the largest float, about 3.4e38, so it counts as not
  // finite. The texts are compared in full and must show the numbers as the request gave them.
  const Case cases[] = {
      {"NaN position", nan, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0,
       "its position (nan, 0, 0) is not finite as a single-precision point"},
      {"infinite position", 0.0, -inf, 0.0, 0.0, 0.0, 0.0, 1.0,
       "its position (0, -inf, 0) is not finite as a single-precision point"},
      {"position beyond a float", 0.0, 0.0, 1e39, 0.0, 0.0, 0.0, 1.0,
       "its position (0, 0, 1e+39) is not finite as a single-precision point"},
      {"zero quaternion", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "its orientation (0, 0, 0, 0) is not a rotation"},
      {"NaN quaternion", 0.0, 0.0, 0.0, nan, 0.0, 0.0, 1.0, "its orientation (nan, 0, 0, 1) is not a rotation"},
      {"infinite quaternion", 0.0, 0.0, 0.0, 0.0, 0.0, inf, 1.0, "its orientation (0, 0, inf, 1) is not a rotation"},
  };
  for (const Case& c : cases)
  {
    geometry_msgs::Pose pose;
    pose.position.x = c.px;
    pose.position.y = c.py;
    pose.position.z = c.pz;
    pose.orientation.x = c.qx;
    pose.orientation.y = c.qy;
    pose.orientation.z = c.qz;
    pose.orientation.w = c.qw;
    tf::Transform laid;
    EXPECT_EQ(c.defect, lay_pose(pose, laid)) << c.what;
  }
}

TEST(Constants, DefaultsAreTheWidenedSinglePrecisionValues)
{
  TargetRecognitionProbe probe;
  // This is 1.2f widened to double. A default written as the double 1.2 would fail, and so would
  // move the footprint's edges in their last bits.
  EXPECT_EQ(1.2000000476837158, probe.scale());
  // A tenth of a degree in radians, also rounded to float first.
  EXPECT_EQ(0.0017453292780017621, probe.tolerance());
}

int main(int argc, char** argv)
{
  // Takes googletest's own flags out of the arguments, so options such as a test filter work on
  // this binary.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
