#ifndef COLLISION_AVOIDANCE_PICK_AND_PLACE_PARAMETER_TYPE_H
#define COLLISION_AVOIDANCE_PICK_AND_PLACE_PARAMETER_TYPE_H

#include <XmlRpcValue.h>

namespace collision_avoidance_pick_and_place
{
/// What a parameter value holds, with its article ("a string"), for lines about a value of the wrong type
inline const char* parameter_type_name(const XmlRpc::XmlRpcValue& value)
{
  switch (value.getType())
  {
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return "a boolean";
    case XmlRpc::XmlRpcValue::TypeInt:
      return "an integer";
    case XmlRpc::XmlRpcValue::TypeDouble:
      return "a number";
    case XmlRpc::XmlRpcValue::TypeString:
      return "a string";
    case XmlRpc::XmlRpcValue::TypeArray:
      return "a list";
    case XmlRpc::XmlRpcValue::TypeStruct:
      return "a dictionary";
    default:
      return "a value of another type";
  }
}
}  // namespace collision_avoidance_pick_and_place

#endif
