// The text form of the account service's loosely typed JSON values (user id,
// service id, port and traffic figures), wherever they are stored in UCI or
// compared as text.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::service {

// Of a value given as its JSON text (checked JSON, as the account service's
// replies are; "" for a missing field): a string as it is; a number as a
// double in plain decimal notation with the fewest digits that read back the
// same (whole numbers without a point or an exponent, however large);
// true/false; "<nil>" for null or a missing field. Objects and arrays come
// out as compact JSON with sorted keys.
std::string ValueText(std::string_view raw);

}  // namespace vexa::router::service
