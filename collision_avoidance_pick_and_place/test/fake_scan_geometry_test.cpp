// The face grids of fake_scan_source, driven directly without a master.
#include <gtest/gtest.h>

#include "../src/nodes/fake_scan_source.cpp"

// Checks how boxes become point grids: how many points a face gets, in which order faces and
// points come, and what happens with sizes that cannot be counted. Tests either append boxes
// through the probe, generate the cloud and then read it, or call create_rectangular_patch()
// directly. The frame has to be set before generating, as the cloud's header takes it at that
// moment.
struct FakeScanSourceProbe
{
  FakeScanSource source;

  // Appends a description directly, without the checks that reading parameters would apply. The
  // order of the calls is the order of the boxes in the cloud.
  void add_box(double l, double w, double h, double resolution, const tf::Transform& pose)
  {
    FakeScanSource::Description d;
    d.size = tf::Vector3(l, w, h);
    d.pose = pose;
    d.resolution = resolution;
    source.descriptions_.push_back(d);
  }
  void set_frame(const std::string& frame)
  {
    source.frame_id_ = frame;
  }
  const Cloud& cloud() const
  {
    return source.full_cloud_;
  }
};

namespace
{
// A small tolerance is needed because positions are computed and then stored as floats.
void expect_point(float x, float y, float z, const pcl::PointXYZ& p, const std::string& what)
{
  EXPECT_NEAR(x, p.x, 1e-6) << what;
  EXPECT_NEAR(y, p.y, 1e-6) << what;
  EXPECT_NEAR(z, p.z, 1e-6) << what;
}
}  // namespace

// Along 0.4, 0.3 and 0.2 there are 5, 3 and 3 points, so the faces hold 5 * 3, 5 * 3 and 3 * 3
// points, each twice: 2 * (15 + 15 + 9) = 78.
TEST(FaceGrid, WorkedExampleFacesInOrder)
{
  FakeScanSourceProbe probe;
  probe.add_box(0.4, 0.3, 0.2, 0.1, tf::Transform::getIdentity());
  probe.set_frame("sensor_frame");
  probe.source.genenerate_cloud();
  const Cloud& cloud = probe.cloud();
  ASSERT_EQ(78u, cloud.size());
  EXPECT_EQ(78u, cloud.width);
  EXPECT_EQ(1u, cloud.height);
  EXPECT_EQ("sensor_frame", cloud.header.frame_id);

  struct Face
  {
    const char* name;
    std::size_t count;
    float x, y, z;  // first point
  };
  const Face faces[] = {
      {"top", 15, -0.2f, -0.15f, 0.1f}, {"bottom", 15, -0.2f, -0.15f, -0.1f}, {"+y", 15, -0.2f, 0.15f, -0.1f},
      {"-y", 15, -0.2f, -0.15f, -0.1f}, {"+x", 9, 0.2f, -0.15f, 0.1f},        {"-x", 9, -0.2f, -0.15f, 0.1f},
  };
  // Running offset of each face: 0, 15, 30, 45, 60 and 69. The fixed indices further down rely on
  // these.
  std::size_t start = 0;
  for (const Face& f : faces)
  {
    expect_point(f.x, f.y, f.z, cloud[start], f.name);
    start += f.count;
  }
  // top: y rising inside each x column; the far edge 0.15 (0.3 / 0.1 is just under 3) is left out
  expect_point(-0.2f, -0.05f, 0.1f, cloud[1], "top second");
  expect_point(-0.2f, 0.05f, 0.1f, cloud[2], "top third");
  // Within the top the index is 3 * column + row, so 3 opens the second column and 4 * 3 + 2 = 14
  // is the last point.
  expect_point(-0.1f, -0.15f, 0.1f, cloud[3], "top next column");
  expect_point(0.2f, 0.05f, 0.1f, cloud[14], "top last");
  // +y face: z rising inside each x column, both z edges present (0.2 / 0.1 is whole)
  expect_point(-0.2f, 0.15f, 0.1f, cloud[32], "+y third");
  // +x face: rows run down from the top edge
  expect_point(0.2f, -0.05f, 0.1f, cloud[61], "+x second");
  // The face starts at 60 and has 3 points per row, so 63 opens the second row, one spacing lower.
  expect_point(0.2f, -0.15f, 0.0f, cloud[63], "+x next row");
  for (std::size_t i = 0; i < cloud.size(); ++i)
  {
    // Indices 30 to 59 are the two y faces, which lie at y = 0.15 and -0.15 themselves. On the
    // others the last y is 0.05, so the limit of 0.1 proves the far edge absent.
    if (i < 30 || i >= 60)  // the faces that span the width
    {
      EXPECT_LT(cloud[i].y, 0.1f) << i;
    }
  }
}

// The count is the whole part of extent / spacing, plus one. In doubles 0.3 / 0.1 is just under 3,
// which gives 2 + 1 = 3 points, while 0.4 / 0.1 is exactly 4 and gives 5.
TEST(FaceGrid, FarEdgeOnlyWhenTheDivisionIsWhole)
{
  struct Case
  {
    double extent, spacing;
    std::size_t columns;
  };
  const Case cases[] = {{0.3, 0.1, 3}, {0.2, 0.1, 3}, {0.4, 0.1, 5}, {0.25, 0.05, 6}, {0.0, 0.1, 1}};
  FakeScanSource source;
  for (const Case& c : cases)
  {
    Cloud patch;
    patch.resize(17);  // earlier content is replaced
    // Both corners share y, so there is one row and the size equals the number of columns. Their z
    // values of 9 and -3 must be ignored, as the patch lies at z = 0.
    source.create_rectangular_patch(tf::Vector3(0.0, 0.5, 9.0), tf::Vector3(c.extent, 0.5, -3.0), c.spacing, patch);
    ASSERT_EQ(c.columns, patch.size()) << c.extent << " at " << c.spacing;
    EXPECT_EQ(c.columns, patch.width);
    expect_point(0.0f, 0.5f, 0.0f, patch[0], "first corner");
    expect_point(static_cast<float>((c.columns - 1) * c.spacing), 0.5f, 0.0f, patch[c.columns - 1], "last column");
  }
}

// Top and bottom keep 3 * 3 points each, while every side shrinks to one row of 3, hence 2 * (9 +
// 3 + 3) = 30. No face is left out for having no height.
TEST(FaceGrid, ZeroHeightGivesCoincidingTopAndBottomAndOneRowSides)
{
  FakeScanSourceProbe probe;
  probe.add_box(0.2, 0.2, 0.0, 0.1, tf::Transform::getIdentity());
  probe.source.genenerate_cloud();
  const Cloud& cloud = probe.cloud();
  ASSERT_EQ(2u * (9 + 3 + 3), cloud.size());
  for (std::size_t i = 0; i < 9; ++i)
  {
    EXPECT_EQ(cloud[i].x, cloud[i + 9].x);
    EXPECT_EQ(cloud[i].z, cloud[i + 9].z);
  }
}

TEST(FaceGrid, TwoBoxesInListOrderPlacedByTheirPoses)
{
  FakeScanSourceProbe probe;
  probe.add_box(0.4, 0.3, 0.2, 0.1, tf::Transform::getIdentity());
  // The second box stood on its side: rx = rz = pi/2 turns its own x onto the parent's z.
  tf::Quaternion q;
  // tf takes the angles in the order about y, about x, about z.
  q.setEuler(0.0, M_PI / 2, M_PI / 2);
  probe.add_box(0.2, 0.2, 0.2, 0.1, tf::Transform(q, tf::Vector3(1.0, 2.0, 3.0)));
  probe.source.genenerate_cloud();
  const Cloud& cloud = probe.cloud();
  // The second box has 3 points along each edge, so 6 faces of 9 points follow the first 78.
  ASSERT_EQ(78u + 2 * 3 * 9, cloud.size());
  expect_point(-0.2f, -0.15f, 0.1f, cloud[0], "first box");
  // first point of the second box: its own (-0.1, -0.1, 0.1) through the turn, then moved
  const tf::Vector3 first = tf::Transform(q, tf::Vector3(1.0, 2.0, 3.0)) * tf::Vector3(-0.1, -0.1, 0.1);
  expect_point(static_cast<float>(first.x()), static_cast<float>(first.y()), static_cast<float>(first.z()), cloud[78],
               "second box");
  EXPECT_NEAR(3.0 - 0.1, first.z(), 1e-9);  // its own x now runs along the parent's z
}

// Having no boxes is not a failure: the cloud is empty but still carries its frame.
TEST(FaceGrid, NoBoxGivesAnEmptyCloudWithTheFrame)
{
  FakeScanSourceProbe probe;
  probe.set_frame("sensor_frame");
  probe.source.genenerate_cloud();
  EXPECT_TRUE(probe.cloud().empty());
  EXPECT_EQ(0u, probe.cloud().width);
  EXPECT_EQ("sensor_frame", probe.cloud().header.frame_id);
}

TEST(FaceGrid, UncountableGridsLeaveThePatchEmpty)
{
  struct Case
  {
    const char* what;
    double extent, spacing;
  };
  // 1e9 / 0.1 is 1e10 points, more than the 4.29e9 a 32-bit count can hold.
  const Case cases[] = {
      {"zero spacing", 0.3, 0.0},          {"negative spacing", 0.3, -0.1},
      {"NaN spacing", 0.3, std::nan("")},  {"infinite extent", std::numeric_limits<double>::infinity(), 0.1},
      {"beyond a 32-bit count", 1e9, 0.1}, {"negative extent", -0.3, 0.1}};
  FakeScanSource source;
  for (const Case& c : cases)
  {
    Cloud patch;
    // Filled beforehand, so that an empty patch means it was cleared and not just left alone.
    patch.resize(3);
    source.create_rectangular_patch(tf::Vector3(0.0, 0.0, 0.0), tf::Vector3(c.extent, 0.2, 0.0), c.spacing, patch);
    EXPECT_TRUE(patch.empty()) << c.what;
  }
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
