# transfer_cell: its library of steps, the program, tests. Its dependencies are found in CMakeLists.txt.

# Configuration loading and pose geometry: no planning libraries
add_library(pick_and_place_toolkit src/utilities/cell_toolkit.cpp)
add_dependencies(pick_and_place_toolkit ${PROJECT_NAME}_generate_messages_cpp ${catkin_EXPORTED_TARGETS})
target_link_libraries(pick_and_place_toolkit ${catkin_LIBRARIES})

# The steps of the cycle, one source per step
add_library(pick_and_place_tasks
  src/tasks/actuate_tool.cpp
  src/tasks/check_place.cpp
  src/tasks/clear_scene.cpp
  src/tasks/compose_trajectory.cpp
  src/tasks/drop_crate.cpp
  src/tasks/drop_waypoints.cpp
  src/tasks/end_cycle.cpp
  src/tasks/grab_crate.cpp
  src/tasks/grab_waypoints.cpp
  src/tasks/mount_payload.cpp
  src/tasks/park_arm.cpp
  src/tasks/plan_and_execute.cpp
  src/tasks/query_crate_pose.cpp
)
add_dependencies(pick_and_place_tasks ${PROJECT_NAME}_generate_messages_cpp ${catkin_EXPORTED_TARGETS})
target_link_libraries(pick_and_place_tasks pick_and_place_toolkit ${catkin_LIBRARIES})

add_executable(transfer_cell src/nodes/transfer_cell.cpp)
add_dependencies(transfer_cell ${PROJECT_NAME}_generate_messages_cpp ${catkin_EXPORTED_TARGETS})
target_link_libraries(transfer_cell pick_and_place_tasks ${catkin_LIBRARIES})

install(TARGETS pick_and_place_toolkit pick_and_place_tasks
  ARCHIVE DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION}
  LIBRARY DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION})
install(TARGETS transfer_cell RUNTIME DESTINATION ${CATKIN_PACKAGE_BIN_DESTINATION})
install(DIRECTORY include/${PROJECT_NAME}/ DESTINATION ${CATKIN_PACKAGE_INCLUDE_DESTINATION})

if(CATKIN_ENABLE_TESTING)
  catkin_add_gtest(task_geometry_test test/task_geometry_test.cpp)
  target_link_libraries(task_geometry_test pick_and_place_toolkit ${catkin_LIBRARIES})

  catkin_add_gtest(task_payload_test test/task_payload_test.cpp)
  target_compile_definitions(task_payload_test PRIVATE
    CELL_DESCRIPTION_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../platform/cell_description")
  target_link_libraries(task_payload_test pick_and_place_tasks ${catkin_LIBRARIES})

  find_package(rostest REQUIRED)
  add_rostest_gtest(task_config_test test/task_config.test test/task_config_test.cpp)
  target_link_libraries(task_config_test pick_and_place_toolkit ${catkin_LIBRARIES})

  add_rostest_gtest(task_steps_test test/task_steps.test test/task_steps_test.cpp)
  target_link_libraries(task_steps_test pick_and_place_tasks ${catkin_LIBRARIES})

  add_rostest_gtest(task_arm_test test/task_arm.test test/task_arm_test.cpp)
  target_link_libraries(task_arm_test pick_and_place_tasks ${catkin_LIBRARIES})

  add_rostest_gtest(task_ending_test test/task_ending.test test/task_ending_test.cpp)
  target_link_libraries(task_ending_test pick_and_place_tasks ${catkin_LIBRARIES})

  # The real node against the simulated arm and stand-in peers, one scenario per file
  foreach(scenario cycle missing_param not_found no_recognition unreachable gripper_hang gripper_abort
          no_tool_frame no_tool_frame_at_place no_gripper bad_settings signals endings
          stalled_peers unreachable_place same_name)
    add_rostest(test/transfer_cell_${scenario}.test DEPENDENCIES transfer_cell)
  endforeach()
endif()
