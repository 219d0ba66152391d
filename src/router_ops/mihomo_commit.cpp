#include "src/router_ops/mihomo_commit.h"

namespace vexa::desktop {

std::string mihomo_commit_function() {
  // A subshell: its trap takes the staged lines and the folders with it on
  // every way out, and its failures end it, not the script that called it.
  // The lines are staged through a folder in RAM; the folder in /etc/config,
  // a write to the flash, is made only when they change something, named
  // after the one in RAM so that a later commit can tell it from a live one's:
  // whatever a commit killed at that point left in /etc/config goes once its
  // folder in RAM is gone (at the latest, after a reboot).
  return R"sh(commit_mihomo() {
  (
    staging=$(mktemp -d /tmp/vexa-uci-XXXXXX) || exit 1
    name="vexa_${staging##*-}"
    ws=
    trap 'rm -f "/tmp/.uci/$name"; rm -rf "$staging" $ws' EXIT
    ln -s /etc/config/mihomo "$staging/$name" || exit 1
    for line in "$@"; do
      case "$line" in mihomo.main.?*=*) ;; *) exit 1 ;; esac
      uci -q -c "$staging" set "$name.${line#mihomo.}" || exit 1
    done
    [ -s "/tmp/.uci/$name" ] || exit 0
    for left in /etc/config/.vexa-uci-*; do
      [ ! -d "$left" ] || [ -d "/tmp/vexa-uci-${left##*-}" ] || rm -rf "$left"
    done
    ws="/etc/config/.vexa-uci-${staging##*-}"
    mkdir -m 0700 "$ws" || exit 1
    ln -s /etc/config/mihomo "$ws/$name" && uci -q -c "$ws" commit "$name"
  ) 2>/dev/null
}
)sh";
}

std::string mihomo_committed_function() {
  return R"sh(committed_mihomo() {
  (
    staging=$(mktemp -d /tmp/vexa-uci-XXXXXX) || exit 1
    trap 'rm -rf "$staging"' EXIT
    name="vexa_${staging##*-}"
    case "$1" in mihomo.main.?*) ;; *) exit 1 ;; esac
    ln -s /etc/config/mihomo "$staging/$name" && uci -q -c "$staging" get "$name.${1#mihomo.}"
  ) 2>/dev/null
}
)sh";
}

}  // namespace vexa::desktop
