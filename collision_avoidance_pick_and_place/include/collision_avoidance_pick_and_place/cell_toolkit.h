#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_CELL_TOOLKIT_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_CELL_TOOLKIT_H

#include <geometry_msgs/Point.h>
#include <geometry_msgs/Pose.h>
#include <moveit_msgs/Constraints.h>
#include <ros/service_client.h>
#include <shape_msgs/SolidPrimitive.h>
#include <tf/transform_datatypes.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

/// Ends the process at once with the exit code, from any step of the cycle. The console output
/// is flushed and the log publisher gets a moment to deliver the last lines; nothing else is
/// torn down, so the node's own threads cannot race static destructors.
[[noreturn]] void end_process(int code);

/// Calls the service and waits at most timeout seconds [s] for its answer: true when it answered in time (the
/// answer is then in service). timed_out tells a call that was given up from one that failed. A call given up goes
/// on on a thread of its own, on copies, until the peer answers or the connection drops.
template <class Service>
bool call_within(const ros::ServiceClient& client, Service& service, double timeout, bool& timed_out)
{
  struct Pending
  {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool answered = false;
    Service service;
  };
  auto pending = std::make_shared<Pending>();
  pending->service = service;
  ros::ServiceClient caller = client;
  std::thread(
      [pending, caller]() mutable
      {
        Service call = pending->service;
        const bool answered = caller.call(call);
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->service = call;
        pending->answered = answered;
        pending->done = true;
        pending->done_cv.notify_all();
      })
      .detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  timed_out = !pending->done_cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return pending->done; });
  if (timed_out)
  {
    return false;
  }
  service = pending->service;
  return pending->answered;
}

/// What makes the pose unusable: a coordinate that is not finite, or a quaternion that is not finite or not of
/// unit length (within 1e-3). Empty when the pose can be used.
std::string pose_defect(const geometry_msgs::Pose& pose);

/// A BOX primitive of the size (length, width, height along x, y, z [m])
shape_msgs::SolidPrimitive create_box_shape(const tf::Vector3& box_size);

/// Tool pose at the box top: the box's position and rotation, turned half a turn about the box's x
/// axis so that the tool's z axis points into the box
tf::Transform create_pick_contact_pose(const tf::Transform& box_tf);

/// Tool pose at the place position: pointing straight down (tool z along -z), its x axis along the
/// reference frame's y axis
tf::Transform create_place_contact_pose(const tf::Vector3& place_position);

/// Approach, contact and retreat poses: the contact pose raised by the approach and the retreat
/// distance [m] along the reference frame's z axis, whatever the contact pose's orientation.
std::vector<geometry_msgs::Pose> create_manipulation_poses(double retreat_dis, double approach_dis,
                                                           const tf::Transform& target_tf);

/// Wrist poses that put the tool at the given tool poses; tcp_to_wrist_tf is the wrist frame's
/// pose in the tool frame.
std::vector<geometry_msgs::Pose> transform_from_tcp_to_wrist(tf::Transform tcp_to_wrist_tf,
                                                             std::vector<geometry_msgs::Pose> tcp_poses);

/// Writes [x, y, z] with the stream's own number format and no line break
std::ostream& operator<<(std::ostream& os, tf::Vector3 v);
std::ostream& operator<<(std::ostream& os, geometry_msgs::Point p);

/// The point in ROS's message print form ("x: 1\ny: 2\nz: 3\n")
std::string point_message_text(const geometry_msgs::Point& p);

/// One orientation constraint named "tcp_orientation_constraint" for the link, identity
/// orientation in "world_frame" with the three axis tolerances [rad]; the pose is not used.
moveit_msgs::Constraints create_path_orientation_constraints(const geometry_msgs::Pose& goal_pose, float x_tolerance,
                                                             float y_tolerance, float z_tolerance,
                                                             std::string link_name);

#endif
