#ifndef MOVEIT_MOVE_GROUP_INTERFACE_TEST_WAIT_FOR_H
#define MOVEIT_MOVE_GROUP_INTERFACE_TEST_WAIT_FOR_H

#include <chrono>
#include <functional>
#include <thread>

/// Polls the condition until it holds or the deadline passes; true when it held
inline bool waitFor(const std::function<bool()>& condition, double seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#endif
