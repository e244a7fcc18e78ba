#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_OUTLIER_REMOVAL_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_OUTLIER_REMOVAL_H

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/types.h>

namespace collision_avoidance_pick_and_place
{
/// Statistical outlier removal on several threads, with the inliers of pcl::StatisticalOutlierRemoval (negative
/// mode off) to the bit: each finite point's mean distance to its mean_k nearest other points, one threshold of
/// mean + stddev_mul x standard deviation over those means, and every point at or below it kept. Non-finite points
/// are no one's neighbours and are kept, whatever the cloud's is_dense says. Exact copies of a point are searched
/// once, so repeated points cost no more than distinct ones.
///
/// Where PCL reads past its own results (fewer than mean_k + 1 finite points) each mean is taken over all the
/// other finite points instead, as PCL does with mean_k set to their number; a single finite point, a mean_k
/// below 1 or a NaN multiplier keeps every point but the far ones below. An organised cloud is searched like an
/// unorganised one, for the exact nearest neighbours.
///
/// A point with a coordinate beyond 2^62 (about 4.6e18) is removed, and the rest fall exactly as in the cloud
/// without it: from there on single-precision distances may overflow, where PCL gives a point whose neighbours it
/// cannot reach the distances of the point it searched before, and an infinite one would keep every point.
///
/// threads: worker threads, 0 for one per core. The result does not depend on it.
/// Returns the indices of the kept points, ascending.
pcl::Indices find_statistical_inliers(const pcl::PointCloud<pcl::PointXYZ>& cloud, int mean_k, double stddev_mul,
                                      int threads = 0);
}  // namespace collision_avoidance_pick_and_place

#endif
