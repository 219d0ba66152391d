// The masking of secrets in the diagnostic pack's copies of the settings
// files, of `uci show` and of the kernel profile.
#include "router/internal/service/diag_masks.h"

#include <gtest/gtest.h>

#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/secureuci/secure_uci.h"

namespace vexa::router::service {
namespace {

TEST(DiagMasks, SecretsGoAndTheRestOfEachLineStays) {
  const std::string sealed = std::string(secureuci::kValuePrefix) + "abc";
  struct Case {
    std::string (*mask)(std::string_view);
    std::string in, out;
  } cases[] = {
      // The service's settings: the six sealed options, only in plain text.
      {MaskServiceSecrets,
       "config mihomo 'main'\n\toption token 'pa:ss'\n\toption mode 'rule'\n\toption api_secret \"s\"\n",
       "config mihomo 'main'\n\toption token '******'\n\toption mode 'rule'\n\toption api_secret '******'\n"},
      {MaskServiceSecrets, "\toption sub_url " + sealed + "\n", "\toption sub_url " + sealed + "\n"},
      {MaskServiceSecrets, "mihomo.main.email='a@b'\nmihomo.main.enabled='1'\nmihomo.main.userid=" + sealed,
       "mihomo.main.email='******'\nmihomo.main.enabled='1'\nmihomo.main.userid=" + sealed},
      // Network and wireless: keys of any kind, in either form; lists too.
      {MaskNetworkSecrets, "config wifi-iface 'w'\n\toption key 'WiFi 12345'\n\toption ssid 'home'\n",
       "config wifi-iface 'w'\n\toption key '******'\n\toption ssid 'home'\n"},
      {MaskNetworkSecrets, "\tlist private_key 'x'\nnetwork.wg.preshared_key='y'\nwireless.w.keyring='k'",
       "\tlist private_key '******'\nnetwork.wg.preshared_key='******'\nwireless.w.keyring='k'"},
      {MaskNetworkSecrets, "\toption\tkey\n\toption", "\toption\tkey\n\toption"},  // no value: nothing to mask
      // A quoted value may run over several lines: all of them are the secret.
      {MaskNetworkSecrets, "\toption key 'one\ntwo'\n\toption ssid 'home'\n\toption psk 'k' # it's\n\toption x '1'\n",
       "\toption key '******'\n\toption ssid 'home'\n\toption psk '******'\n\toption x '1'\n"},
      {MaskNetworkSecrets, "wireless.w.key='a\nb'\\''c\nd'\nwireless.w.ssid='x\ny'",
       "wireless.w.key='******'\nwireless.w.ssid='x\ny'"},
      {MaskServiceSecrets, "\toption token \"a\\\"\nb\\\\\"\n\toption mode 'rule'\n",
       "\toption token '******'\n\toption mode 'rule'\n"},
      // A plain profile: the controller secret and node credentials, block and flow forms.
      {MaskProfileSecrets, "secret: abc\nmode: rule\n",
       "secret: ******\nmode: rule\n"},
      {MaskProfileSecrets,
       "proxies:\n  - {name: a, password: 'p, q', port: 1, uuid: u-1}\n  - name: b\n    password: x # c\n",
       "proxies:\n  - {name: a, password: ******, port: 1, uuid: ******}\n  - name: b\n    password: ******\n"},
      {MaskProfileSecrets, "secret-note: keep\nname: secret\n", "secret-note: keep\nname: secret\n"},
      // A lone CR ends a line, as the kernel reads the profile; every line end stays.
      {MaskProfileSecrets, "name: a\rpassword: p\r\nsecret: s\rmode: rule",
       "name: a\rpassword: ******\r\nsecret: ******\rmode: rule"},
      // A quoted secret that runs over lines (a lone CR is a line break too)
      // is masked whole; what follows its closing quote stays.
      {MaskProfileSecrets, "  - {name: a, password: \"p\rq\nr\", port: 1}\nsecret: 'x\r\ny'\nmode: rule\n",
       "  - {name: a, password: ******, port: 1}\nsecret: ******\nmode: rule\n"},
      // An escaped quote does not end a quoted value.
      {MaskProfileSecrets, "secret: 'it''s'\n  - {auth-str: \"a\\\"b, c\", port: 1}\n",
       "secret: ******\n  - {auth-str: ******, port: 1}\n"},
      {MaskProfileSecrets, std::string(secureconfig::kFilePrefix) + "c2VjcmV0OiB4\n",
       std::string(secureconfig::kFilePrefix) + "c2VjcmV0OiB4\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mask(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vexa::router::service
