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
