#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_TASK_MARKER_RECORDER_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_TEST_TASK_MARKER_RECORDER_H

#include <ros/ros.h>
#include <visualization_msgs/Marker.h>

#include <mutex>
#include <vector>

/// Records the box markers received on a subscription
class MarkerRecorder
{
 public:
  void on_marker(const visualization_msgs::Marker& m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    markers_.push_back(m);
  }
  std::vector<visualization_msgs::Marker> received()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return markers_;
  }
  /// Waits up to 5 s for at least count markers; returns all received
  std::vector<visualization_msgs::Marker> wait_for(std::size_t count)
  {
    const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(5.0);
    while (received().size() < count && ros::WallTime::now() < deadline)
    {
      ros::WallDuration(0.01).sleep();
    }
    return received();
  }

 private:
  std::mutex mutex_;
  std::vector<visualization_msgs::Marker> markers_;
};

#endif
