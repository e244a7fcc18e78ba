#ifndef ROBOT_IO_GRASP_ACTION_QUEUES_H
#define ROBOT_IO_GRASP_ACTION_QUEUES_H

#include <ros/ros.h>

#include <string>

namespace robot_io
{
/// Depth of the action server's goal and cancel subscriptions [messages]. actionlib's default of 50 drops the oldest
/// goals of a burst, unacknowledged, while the server is busy; this many waiting goal messages take some 30 MB.
static const int GOAL_QUEUE_DEPTH = 100000;

/// Depth of the action server's result, status and feedback publications, per subscriber [messages]. A cancel of
/// every goal ends all the waiting ones at once, faster than the results go out, and with actionlib's default of 50
/// a client lost results and waited for them for good. It holds the results of more goals than a server keeps
/// waiting.
static const int RESULT_QUEUE_DEPTH = 2000;

/// Sets the depths of the subscriptions and publications of the action server `action` under `nh`; actionlib reads
/// them when the server starts.
inline void deepen_action_queues(const ros::NodeHandle& nh, const std::string& action)
{
  ros::NodeHandle action_nh(nh, action);
  action_nh.setParam("actionlib_server_sub_queue_size", GOAL_QUEUE_DEPTH);
  action_nh.setParam("actionlib_server_pub_queue_size", RESULT_QUEUE_DEPTH);
}
}  // namespace robot_io

#endif  // ROBOT_IO_GRASP_ACTION_QUEUES_H
