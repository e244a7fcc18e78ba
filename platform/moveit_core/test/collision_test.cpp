#include <gtest/gtest.h>
#include <moveit/collision_detection/collision_checker.h>
#include <moveit/kinematics/chain_kinematics.h>
#include <moveit/robot_state/conversions.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "large_requests.h"
#include "test_robot.h"

using moveit::core::RobotState;

namespace
{
class CollisionTest : public ::testing::Test
{
 protected:
  CollisionTest() : model_(loadCellArm()), checker_(model_), kin_(model_, "manipulator"), state_(model_)
  {
    state_.setToDefaultValues("manipulator", "wait");
  }

  // Puts the tool pointing down with tcp_frame at (x, y, z)
  void toolDownAt(double x, double y, double z)
  {
    // Half a turn about x maps the tool's z axis (0, 0, 1) to (0, 0, -1), so z in tcp_frame points
    // at the table.
    const Eigen::Affine3d tcp = Eigen::Translation3d(x, y, z) * Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX());
    std::vector<double> seed, solution;
    state_.copyJointGroupPositions("manipulator", seed);
    // A failed assertion leaves only this helper: the test goes on with the joints where they
    // were.
    ASSERT_TRUE(kin_.searchPositionIK(state_, "tcp_frame", tcp, seed, solution));
    state_.setJointGroupPositions("manipulator", solution);
  }

  // Declared first because members are initialised in declaration order and the others are built
  // from it.
  moveit::core::RobotModelConstPtr model_;
  collision_detection::CollisionChecker checker_;
  kinematics::ChainKinematics kin_;
  RobotState state_;
};
}  // namespace

TEST_F(CollisionTest, TableAndSelfCollisionsAreFoundAndNamed)
{
  collision_detection::CollisionResult result;
  EXPECT_FALSE(checker_.isColliding(state_, &result));
  EXPECT_FALSE(result.collision);
  // Shoulder bent far forward: the upper arm goes into the table
  state_.setVariablePosition("joint_2", 2.2);
  ASSERT_TRUE(checker_.isColliding(state_, &result));
  EXPECT_TRUE(result.collision);
  // Compared as a set because the order of the two names does not matter here.
  EXPECT_EQ(std::set<std::string>({result.first, result.second}), std::set<std::string>({"world_frame", "link_2"}));
  // Elbow folded back onto the upper arm, arm held up
  state_.setToDefaultValues("manipulator", "straight_up");
  state_.setVariablePosition("joint_3", 2.3);
  ASSERT_TRUE(checker_.isColliding(state_, &result));
  // Neither name being the world's means that two parts of the robot hit each other.
  EXPECT_NE(result.first, "world_frame");
  EXPECT_NE(result.second, "world_frame");
}

TEST_F(CollisionTest, AdjacentLinksOverlapWithoutCollision)
{
  // The links overlap at every joint; the disabled pairs keep that quiet in every state
  for (int i = 0; i < 200; ++i)
  {
    state_.setToRandomPositions("manipulator");
    collision_detection::CollisionResult result;
    if (checker_.isColliding(state_, &result))
    {
      for (const auto& pair : model_->getDisabledCollisionPairs())
      {
        // Both orders are tried, since a disabled pair may be listed the other way round from the
        // result.
        EXPECT_FALSE(pair == std::make_pair(result.first, result.second) ||
                     pair == std::make_pair(result.second, result.first));
      }
    }
  }
}

// The carried box resting on the table top touches it (distance zero): not a collision
TEST_F(CollisionTest, CarriedBoxMayTouchTheTableButNotEnterIt)
{
  toolDownAt(-0.8, -0.2, 0.1);
  attachCarriedBox(state_);
  collision_detection::CollisionResult result;
  EXPECT_FALSE(checker_.isColliding(state_, &result)) << result.first << " - " << result.second;
  // 5 mm below the touching height, which pushes the box 5 mm into the table. The attached box
  // follows the tool without being attached again.
  toolDownAt(-0.8, -0.2, 0.095);
  ASSERT_TRUE(checker_.isColliding(state_, &result));
  EXPECT_EQ(std::set<std::string>({result.first, result.second}),
            std::set<std::string>({"attached_object_link", "world_frame"}));
  EXPECT_TRUE(state_.clearAttachedBody("attached_object_link"));
  EXPECT_FALSE(checker_.isColliding(state_));
}

TEST_F(CollisionTest, TouchLinksExcuseOnlyTheirOwnContacts)
{
  toolDownAt(0.6, 0.0, 0.3);
  // A box reaching up around the tool and the flange
  const shapes::ShapeConstPtr tall(new shapes::Box(0.1, 0.1, 0.3));
  // Centred on tcp_frame, the 0.3 tall box reaches 0.15 to either side: with the tool at 0.3 it
  // spans heights 0.15 to 0.45 and stays clear of the table.
  const EigenSTL::vector_Affine3d pose{Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 0.0))};
  state_.attachBody("sleeve", {tall}, pose, std::vector<std::string>{"ee_link"}, "tcp_frame");
  collision_detection::CollisionResult result;
  ASSERT_TRUE(checker_.isColliding(state_, &result));
  EXPECT_EQ(result.first, "sleeve");
  EXPECT_NE(result.second, "ee_link");
  // The same id replaces the first sleeve, so only the longer list of touch links applies.
  state_.attachBody("sleeve", {tall}, pose, std::vector<std::string>{"ee_link", "link_6", "link_5"}, "tcp_frame");
  EXPECT_FALSE(checker_.isColliding(state_, &result)) << result.first << " - " << result.second;
}

// Each planning request attaches bodies of its own; the checker must not keep them once no state holds them
TEST_F(CollisionTest, MeshesNoStateHoldsAreNotKept)
{
  toolDownAt(0.6, 0.0, 0.3);
  const EigenSTL::vector_Affine3d pose{Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 0.05))};
  std::weak_ptr<const shapes::Shape> first;
  for (int request = 0; request < 3; ++request)
  {
    // A strip of 5,000 triangles under the cup
    shapes::Mesh* strip = new shapes::Mesh(5002, 5000);
    for (unsigned int i = 0; i < strip->vertex_count; ++i)
    {
      strip->vertices[3 * i] = 0.01 * (i % 2);
      strip->vertices[3 * i + 1] = 1e-5 * i;
      strip->vertices[3 * i + 2] = 0.0;
    }
    for (unsigned int i = 0; i < strip->triangle_count; ++i)
    {
      strip->triangles[3 * i] = i;
      strip->triangles[3 * i + 1] = i + 1;
      strip->triangles[3 * i + 2] = i + 2;
    }
    const shapes::ShapeConstPtr mesh(strip);
    if (request == 0)
    {
      first = mesh;
    }
    RobotState start(state_);
    start.attachBody("mesh", {mesh}, pose, std::vector<std::string>(), "tcp_frame");
    EXPECT_FALSE(checker_.isColliding(start));
  }
  EXPECT_TRUE(first.expired());
}

TEST_F(CollisionTest, WorldObjectsCollideWithLinksAndAttachedBodies)
{
  toolDownAt(0.6, 0.0, 0.3);
  const shapes::ShapeConstPtr post(new shapes::Cylinder(0.05, 0.2));
  // The post is 0.2 long around height 0.15, so it ends at 0.25, which is 0.05 below the tool. The
  // carried box hangs into that gap and beyond, hence the collision once it is attached.
  checker_.addWorldObject("post", {post}, {Eigen::Affine3d(Eigen::Translation3d(0.6, 0.0, 0.15))});
  EXPECT_FALSE(checker_.isColliding(state_));
  attachCarriedBox(state_);
  collision_detection::CollisionResult result;
  ASSERT_TRUE(checker_.isColliding(state_, &result));
  EXPECT_EQ(result.second, "post");
  state_.clearAttachedBodies();
  // Without the box, the tool itself has to go down to the post's centre to hit it.
  toolDownAt(0.6, 0.0, 0.15);
  EXPECT_TRUE(checker_.isColliding(state_));
  EXPECT_EQ(checker_.getWorldObjectIds(), std::vector<std::string>{"post"});
  EXPECT_TRUE(checker_.removeWorldObject("post"));
  EXPECT_FALSE(checker_.isColliding(state_));
}

namespace
{
double secondsSince(const std::chrono::steady_clock::time_point& t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

// The build of a large mesh's geometry holds up no check of another state, and ends when asked to
TEST_F(CollisionTest, MeshBuildsHoldUpNoOtherCheckAndEndWhenAsked)
{
  toolDownAt(0.6, 0.0, 0.3);
  moveit_msgs::RobotState msg;
  msg.is_diff = true;
  msg.attached_collision_objects = {meshStrip(300000)};
  RobotState large(state_);
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, large, true));

  std::atomic<bool> building(false), built(false);
  std::thread builder(
      [&]
      {
        EXPECT_TRUE(checker_.buildGeometry(large,
                                           [&]
                                           {
                                             building = true;
                                             return false;
                                           }));
        built = true;
      });
  const auto since = std::chrono::steady_clock::now();
  while (!building && secondsSince(since) < 30.0)
  {
    std::this_thread::yield();
  }
  RobotState small(state_);
  attachCarriedBox(small);
  EXPECT_FALSE(checker_.isColliding(small));
  // A check of the cell's box takes microseconds, the mesh's build a good part of a second
  EXPECT_FALSE(built);
  builder.join();
  EXPECT_FALSE(checker_.isColliding(large));

  // Asked to end: false soon after, and a later check builds what it needs
  RobotState other(state_);
  ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, other, true));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(checker_.buildGeometry(other, [&] { return secondsSince(started) > 0.05; }));
  EXPECT_LT(secondsSince(started), 0.5 * kinematics::WORK_TIME_SCALE);
  EXPECT_FALSE(checker_.isColliding(other));
  other.setVariablePosition("joint_2", 2.2);
  EXPECT_TRUE(checker_.isColliding(other));
}

// A body of thousands of shapes and a mesh split into many trees collide where their parts do
TEST_F(CollisionTest, ManyShapesAndLargeMeshesCollideWhereTheirPartsDo)
{
  for (const moveit_msgs::AttachedCollisionObject& body : {boxGrid(20000), meshStrip(200000)})
  {
    SCOPED_TRACE(body.object.id);
    moveit_msgs::RobotState msg;
    msg.is_diff = true;
    msg.attached_collision_objects = {body};
    toolDownAt(0.6, 0.0, 0.3);
    ASSERT_TRUE(moveit::core::robotStateMsgToRobotState(msg, state_, true));
    EXPECT_FALSE(checker_.isColliding(state_));
    // Its far end 2 cm below the cup: the tool 1 cm above the table puts it into the table
    toolDownAt(0.6, 0.0, 0.01);
    collision_detection::CollisionResult result;
    ASSERT_TRUE(checker_.isColliding(state_, &result));
    EXPECT_EQ(std::set<std::string>({result.first, result.second}),
              std::set<std::string>({body.object.id, "world_frame"}));
    state_.clearAttachedBodies();
  }
}
