#ifndef MOVEIT_CORE_TEST_LARGE_REQUESTS_H
#define MOVEIT_CORE_TEST_LARGE_REQUESTS_H

#include <moveit/robot_state/conversions.h>
#include <moveit_msgs/AttachedCollisionObject.h>
#include <moveit_msgs/GetMotionPlan.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "test_robot.h"

/// An attached body without shapes, on tcp_frame of the cell's arm and in its frame
inline moveit_msgs::AttachedCollisionObject onTool(const std::string& id)
{
  moveit_msgs::AttachedCollisionObject aco;
  aco.link_name = "tcp_frame";
  aco.object.id = id;
  aco.object.header.frame_id = "tcp_frame";
  aco.object.operation = moveit_msgs::CollisionObject::ADD;
  return aco;
}

/// Adds a mesh to a body of onTool's, 2 cm under the suction cup
inline void addUnderCup(moveit_msgs::AttachedCollisionObject& aco, const shape_msgs::Mesh& mesh)
{
  aco.object.meshes.push_back(mesh);
  geometry_msgs::Pose pose;
  pose.position.z = 0.02;
  pose.orientation.w = 1.0;
  aco.object.mesh_poses.push_back(pose);
}

/// A body on tcp_frame of the cell's arm, just under the suction cup (free of the arm and, in the wait pose and over
/// the pick area, of the table): a flat strip of triangles 1 cm wide and 5 cm long
inline moveit_msgs::AttachedCollisionObject meshStrip(std::size_t triangles, const std::string& id = "strip")
{
  moveit_msgs::AttachedCollisionObject aco = onTool(id);
  shape_msgs::Mesh mesh;
  mesh.vertices.resize(triangles + 2);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i)
  {
    mesh.vertices[i].x = 0.01 * static_cast<double>(i % 2);
    mesh.vertices[i].y = 0.05 * static_cast<double>(i) / static_cast<double>(triangles + 1) - 0.025;
  }
  mesh.triangles.resize(triangles);
  for (std::size_t i = 0; i < triangles; ++i)
  {
    mesh.triangles[i].vertex_indices = {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1),
                                        static_cast<uint32_t>(i + 2)};
  }
  addUnderCup(aco, mesh);
  return aco;
}

/// A body on tcp_frame where meshStrip's lies, of meshes whose triangles join vertices spread at random through a cube
/// of 2 cm side (one vertex for every two triangles): unlike a flat strip, their bounding volumes overlap throughout
inline moveit_msgs::AttachedCollisionObject meshCloud(std::size_t triangles, std::size_t meshes = 1,
                                                      const std::string& id = "cloud")
{
  moveit_msgs::AttachedCollisionObject aco = onTool(id);
  std::mt19937 random(22);
  std::uniform_real_distribution<double> coordinate(-0.01, 0.01);
  for (std::size_t k = 0; k < meshes; ++k)
  {
    shape_msgs::Mesh mesh;
    mesh.vertices.resize(std::max<std::size_t>(3, triangles / 2));
    for (geometry_msgs::Point& p : mesh.vertices)
    {
      p.x = coordinate(random);
      p.y = coordinate(random);
      p.z = coordinate(random);
    }
    std::uniform_int_distribution<uint32_t> vertex(0, static_cast<uint32_t>(mesh.vertices.size() - 1));
    mesh.triangles.resize(triangles);
    for (shape_msgs::MeshTriangle& t : mesh.triangles)
    {
      t.vertex_indices = {vertex(random), vertex(random), vertex(random)};
    }
    addUnderCup(aco, mesh);
  }
  return aco;
}

/// A body on tcp_frame like meshStrip's, of boxes of 1 mm side in a flat grid 100 boxes wide
inline moveit_msgs::AttachedCollisionObject boxGrid(std::size_t boxes, const std::string& id = "grid")
{
  moveit_msgs::AttachedCollisionObject aco = onTool(id);
  shape_msgs::SolidPrimitive box;
  box.type = shape_msgs::SolidPrimitive::BOX;
  box.dimensions = {0.001, 0.001, 0.001};
  aco.object.primitives.assign(boxes, box);
  aco.object.primitive_poses.resize(boxes);
  for (std::size_t i = 0; i < boxes; ++i)
  {
    geometry_msgs::Pose& pose = aco.object.primitive_poses[i];
    pose.position.x = 0.0004 * static_cast<double>(i % 100) - 0.02;
    pose.position.y = 0.0004 * static_cast<double>(i / 100 % 100) - 0.02;
    pose.position.z = 0.02 + 0.0004 * static_cast<double>(i / 10000);
    pose.orientation.w = 1.0;
  }
  return aco;
}

/// The cell's carried box (attachCarriedBox) as a message
inline moveit_msgs::AttachedCollisionObject carriedBox()
{
  moveit::core::RobotState state(loadCellArm());
  attachCarriedBox(state);
  moveit_msgs::RobotState msg;
  moveit::core::robotStateToRobotStateMsg(state, msg, true);
  return msg.attached_collision_objects.at(0);
}

/// The cell's first pick move from wherever the arm is (a start state with is_diff true), with bodies attached
inline moveit_msgs::GetMotionPlan requestCarrying(const std::vector<moveit_msgs::AttachedCollisionObject>& bodies,
                                                  double allowed_planning_time)
{
  moveit::core::RobotState wait(loadCellArm());
  wait.setToDefaultValues("manipulator", "wait");
  moveit_msgs::GetMotionPlan service;
  moveit_msgs::MotionPlanRequest& request = service.request.motion_plan_request;
  request = poseRequest(cycleMoves(0.6, 0.0, 0.0)[0].wrist, wait);
  request.start_state = moveit_msgs::RobotState();
  request.start_state.is_diff = true;
  request.start_state.attached_collision_objects = bodies;
  request.allowed_planning_time = allowed_planning_time;
  return service;
}

/// Resident memory of a process [MB]: VmRSS now, or VmHWM for its peak so far; 0 when it cannot be read
inline double residentMemoryMb(pid_t pid, const std::string& field = "VmRSS")
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
  {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
    {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0.0;
}

#endif
