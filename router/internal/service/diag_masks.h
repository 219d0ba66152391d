// The secret masks of the diagnostic pack: the copies of the settings files,
// of `uci show` and of the kernel profile that go to support keep their form
// and lose their secrets. A quoted secret that runs over several lines is
// masked whole.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::service {

inline constexpr const char* kSecretMask = "******";

// Plain values of the six sealed options of the service's settings file
// (`option token '...'`) or of `uci show` (`mihomo.main.token='...'`) masked;
// sealed values stay as they are.
std::string MaskServiceSecrets(std::string_view text);
// Passwords, Wi-Fi keys, pre-shared and private keys of the network and
// wireless settings masked, in either form.
std::string MaskNetworkSecrets(std::string_view text);
// A kernel profile in plain text with its controller secret and node
// credentials masked; a sealed profile comes back as it is.
std::string MaskProfileSecrets(std::string_view text);

}  // namespace vexa::router::service
