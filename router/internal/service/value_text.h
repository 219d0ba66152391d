// The text form of the account service's loosely typed JSON values (user id,
// service id, port and traffic figures), wherever they are stored in UCI or
// compared as text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vexa::router::service {

// A string as it is; a number as a double in plain decimal notation with the
// fewest digits that read back the same (whole numbers without a point or an
// exponent, however large); true/false; "<nil>" for null or a missing field.
// Objects and arrays come out as compact JSON.
std::string valueText(const nlohmann::json& value);

}  // namespace vexa::router::service
