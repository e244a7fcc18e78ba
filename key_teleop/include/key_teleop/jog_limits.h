#ifndef KEY_TELEOP_JOG_LIMITS_H
#define KEY_TELEOP_JOG_LIMITS_H

#include <string>
#include <vector>

#include "key_teleop/jog_keys.h"

namespace key_teleop
{
/// Takes the position limits of the joints `names` [rad] from the robot description `urdf_xml` into `limits`, entry
/// i for name i. A joint the description lacks, or gives without a finite range (a continuous joint, say), keeps no
/// limit. `summary` says what each joint uses. Returns false, with `error` set and `limits` left as they were, when
/// the text is no robot description.
bool readJointLimits(const std::string& urdf_xml, const std::vector<std::string>& names, JointLimitTable& limits,
                     std::string& summary, std::string& error);

}  // namespace key_teleop

#endif  // KEY_TELEOP_JOG_LIMITS_H
