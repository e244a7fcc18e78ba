#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>

#include <exception>

namespace collision_avoidance_pick_and_place
{
void PickAndPlace::end_cycle(int code)
{
  // Kept until the process is gone: a second caller (the signal thread, or the main thread failing at the same
  // moment) waits here instead of sending goals of its own.
  gripper_mutex.lock();
  // The box is let go only once the arm stands
  stop_motion();
  if (box_held && grasp_client)
  {
    ROS_WARN_STREAM("Releasing the box before the node ends");
    bool released = false;
    try
    {
      released = command_gripper(false);
    }
    catch (const std::exception& e)
    {
      ROS_ERROR_STREAM("Release goal not sent: " << e.what());
    }
    if (!released)
    {
      ROS_ERROR_STREAM("Gripper failure");
    }
  }
  end_process(code);
}

void PickAndPlace::hold_if_ending()
{
  // end_cycle keeps the mutex until the process is gone
  std::lock_guard<std::mutex> lock(gripper_mutex);
}

bool PickAndPlace::run_motion(const std::function<bool()>& motion)
{
  {
    std::unique_lock<std::mutex> lock(motion_mutex);
    if (ending)
    {
      lock.unlock();
      hold_if_ending();
    }
    in_motion = true;
  }
  const bool done = motion();
  {
    std::unique_lock<std::mutex> lock(motion_mutex);
    in_motion = false;
    if (ending)
    {
      lock.unlock();
      hold_if_ending();
    }
  }
  return done;
}

void PickAndPlace::stop_motion()
{
  bool moving = false;
  {
    std::lock_guard<std::mutex> lock(motion_mutex);
    ending = true;
    moving = in_motion;
  }
  // The main thread may have looked at the flag just before it was set and send its goal only now: it is stopped
  // again until the main thread has left the motion
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(MOTION_STOP_TIMEOUT);
  while (moving)
  {
    if (ros::WallTime::now() >= deadline)
    {
      ROS_ERROR_STREAM("The motion under way did not end within " << MOTION_STOP_TIMEOUT << " s of its stop");
      return;
    }
    move_group->stop();
    ros::WallDuration(0.01).sleep();
    std::lock_guard<std::mutex> lock(motion_mutex);
    moving = in_motion;
  }
}

int PickAndPlace::guard_cycle(const std::function<int()>& body)
{
  try
  {
    return body();
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_STREAM("Pick-and-place cycle stopped by an unexpected error: " << e.what());
  }
  catch (...)
  {
    ROS_ERROR_STREAM("Pick-and-place cycle stopped by an unexpected error");
  }
  end_cycle(EXIT_INTERNAL_ERROR);
}
}  // namespace collision_avoidance_pick_and_place
