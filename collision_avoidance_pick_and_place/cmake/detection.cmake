# crate_locator and fake_scan_source: programs, tests and benchmark. Their dependencies are found in CMakeLists.txt.

# The statistical outlier removal on all cores: nanoflann's kd-tree, TBB's threads. Contraction into fused
# multiply-adds would change the float distances it shares with PCL.
find_package(nanoflann REQUIRED)
find_package(TBB REQUIRED)
add_library(crate_locator_outliers src/utilities/outlier_removal.cpp)
target_include_directories(crate_locator_outliers SYSTEM PRIVATE ${PCL_INCLUDE_DIRS})
target_compile_definitions(crate_locator_outliers PRIVATE ${PCL_DEFINITIONS})
target_compile_options(crate_locator_outliers PRIVATE -ffp-contract=off)
target_link_libraries(crate_locator_outliers nanoflann::nanoflann TBB::tbb ${PCL_COMMON_LIBRARIES})
install(TARGETS crate_locator_outliers
  ARCHIVE DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION}
  LIBRARY DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION})

# Each program is one source file with its class and main; tests and the benchmark compile the same file with its
# main left out.
function(detection_target target)
  add_dependencies(${target} ${PROJECT_NAME}_generate_messages_cpp)
  target_include_directories(${target} SYSTEM PRIVATE ${DETECTION_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE ${PCL_DEFINITIONS})
  target_link_libraries(${target} ${DETECTION_LIBRARIES})
endfunction()

add_executable(crate_locator src/services/crate_locator.cpp)
detection_target(crate_locator)
target_link_libraries(crate_locator crate_locator_outliers)

add_executable(fake_scan_source src/nodes/fake_scan_source.cpp)
detection_target(fake_scan_source)

add_executable(crate_locator_bench test/crate_locator_bench.cpp)
detection_target(crate_locator_bench)
target_link_libraries(crate_locator_bench crate_locator_outliers)
target_compile_definitions(crate_locator_bench PRIVATE CRATE_LOCATOR_NO_MAIN)

install(TARGETS crate_locator fake_scan_source RUNTIME DESTINATION ${CATKIN_PACKAGE_BIN_DESTINATION})

if(CATKIN_ENABLE_TESTING)
  find_package(rostest REQUIRED)

  catkin_add_gtest(crate_locator_steps_test test/crate_locator_steps_test.cpp)
  detection_target(crate_locator_steps_test)
  target_compile_definitions(crate_locator_steps_test PRIVATE CRATE_LOCATOR_NO_MAIN)
  target_link_libraries(crate_locator_steps_test crate_locator_outliers)

  catkin_add_gtest(outlier_removal_test test/outlier_removal_test.cpp)
  detection_target(outlier_removal_test)
  target_compile_definitions(outlier_removal_test PRIVATE FAKE_SCAN_SOURCE_NO_MAIN)
  target_link_libraries(outlier_removal_test crate_locator_outliers)

  catkin_add_gtest(fake_scan_geometry_test test/fake_scan_geometry_test.cpp)
  detection_target(fake_scan_geometry_test)
  target_compile_definitions(fake_scan_geometry_test PRIVATE FAKE_SCAN_SOURCE_NO_MAIN)

  add_rostest_gtest(crate_locator_params_test test/crate_locator_params.test test/crate_locator_params_test.cpp)
  detection_target(crate_locator_params_test)
  target_compile_definitions(crate_locator_params_test PRIVATE CRATE_LOCATOR_NO_MAIN)
  target_link_libraries(crate_locator_params_test crate_locator_outliers)

  add_rostest_gtest(fake_scan_init_test test/fake_scan_init.test test/fake_scan_init_test.cpp)
  detection_target(fake_scan_init_test)
  target_compile_definitions(fake_scan_init_test PRIVATE FAKE_SCAN_SOURCE_NO_MAIN)

  add_rostest(test/detection_service.test DEPENDENCIES crate_locator fake_scan_source)
  add_rostest(test/detection_sim_time.test DEPENDENCIES crate_locator fake_scan_source)
  add_rostest(test/detection_scenes.test DEPENDENCIES crate_locator fake_scan_source)
endif()
