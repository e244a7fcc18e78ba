/*
 * Asks the recognition service where the box is and returns its pose for the pick. The box size,
 * the frame names and the place pose go out with the request, and the call runs under a deadline.
 * Only a reported success with a finite position and a unit orientation returns; otherwise
 * end_cycle ends the process, so callers need no failure check.
 */
#include <collision_avoidance_pick_and_place/GetTargetPose.h>
#include <collision_avoidance_pick_and_place/cell_toolkit.h>
#include <collision_avoidance_pick_and_place/pick_and_place.h>

namespace collision_avoidance_pick_and_place
{
geometry_msgs::Pose PickAndPlace::query_crate_pose()
{
  GetTargetPose srv;
  srv.request.box_shape = create_box_shape(config.box_size);
  srv.request.world_frame_id = config.world_frame_id;
  srv.request.ar_frame_id = config.ar_frame_id;
  geometry_msgs::Pose place_pose;
  tf::poseTFToMsg(config.box_place_tf, place_pose);
  srv.request.exclusion_poses.push_back(place_pose);

  bool timed_out = false;
  if (call_within(recognition_client, srv, RECOGNITION_TIMEOUT, timed_out))
  {
    const std::string defect = srv.response.succeeded ? pose_defect(srv.response.target_pose) : "";
    if (!defect.empty())
    {
      // The pick poses are built from it: the arm would be sent somewhere undefined
      ROS_ERROR_STREAM("target recognition answered a box pose that cannot be used: " << defect);
      end_cycle(EXIT_NO_BOX);
    }
    if (srv.response.succeeded)
    {
      const geometry_msgs::Pose box_pose = srv.response.target_pose;
      ROS_INFO_STREAM("target recognition succeeded");
      config.box_marker.header.frame_id = config.world_frame_id;
      config.box_marker.pose = box_pose;
      // A cube marker is centred on its pose, so it is drawn half a box height below the answered
      // point: z 0.30 with height 0.10 gives 0.25. The returned pose keeps the answered z.
      config.box_marker.pose.position.z = box_pose.position.z - 0.5 * config.box_size.getZ();
      show_box(true);
      return box_pose;
    }
    ROS_ERROR_STREAM("target recognition failed");
    end_cycle(EXIT_NO_BOX);
  }
  // A timeout logs this line and the general one below.
  if (timed_out)
  {
    ROS_ERROR_STREAM("Recognition service '" << recognition_client.getService() << "' did not answer within "
                                             << RECOGNITION_TIMEOUT << " s");
  }
  ROS_ERROR_STREAM("Service call for target recognition failed with response '"
                   << (srv.response.succeeded ? "SUCCESS" : "FAILURE") << "', exiting");
  end_cycle(EXIT_NO_BOX);
}
}  // namespace collision_avoidance_pick_and_place
