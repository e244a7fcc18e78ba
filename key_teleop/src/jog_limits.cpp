/*
 * Parses the description once, then fills a fresh table and its text joint by joint, handing both
 * over only after the loop so that no caller sees a half-filled table.
 */
#include "key_teleop/jog_limits.h"

#include <urdf/model.h>

#include <cmath>
#include <sstream>

namespace key_teleop
{
bool readJointLimits(const std::string& urdf_xml, const std::vector<std::string>& names, JointLimitTable& limits,
                     std::string& summary, std::string& error)
{
  urdf::Model model;
  if (urdf_xml.empty() || !model.initString(urdf_xml))
  {
    error = "not a robot description that can be read";
    return false;
  }
  JointLimitTable found = noJointLimits();
  std::ostringstream text;
  // Ends at the shorter of the two: surplus names are ignored, surplus entries keep no limit.
  for (std::size_t i = 0; i < names.size() && i < found.size(); ++i)
  {
    text << (i > 0 ? ", " : "") << names[i] << ' ';
    const urdf::JointConstSharedPtr joint = model.getJoint(names[i]);
    if (!joint)
    {
      text << "not described";
      continue;
    }
    const bool ranged = joint->type == urdf::Joint::REVOLUTE || joint->type == urdf::Joint::PRISMATIC;
    // Equal bounds pass as a range of one value, while 2 to 1 is dropped; the null test must
    // precede the reads.
    if (!ranged || !joint->limits || !std::isfinite(joint->limits->lower) || !std::isfinite(joint->limits->upper) ||
        joint->limits->lower > joint->limits->upper)
    {
      text << "without limits";
      continue;
    }
    found[i] = {joint->limits->lower, joint->limits->upper};
    text << found[i].lower << " to " << found[i].upper;
  }
  limits = found;
  summary = text.str();
  return true;
}

}  // namespace key_teleop
