#!/usr/bin/env bash
# scripts/deps as scripts/run calls it (--run), with every program it may start
# logged: on a machine with everything in place one dpkg-query tells so, and
# nothing else runs (no install, no npm); and it installs exactly what that
# query's answer leaves out: a package removed with its settings kept, one
# installed for another architecture only, one unknown, one half installed,
# while an "all" package and one held at its version count as installed. Its
# lists are read as written by hand: several names on a line, between blanks
# and tabs, comments, a file whose last line has no line feed, CR LF ends.
#
#   deps_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "deps_test: $*" >&2
  echo "--- programs started:" >&2
  cat "$scratch/calls" >&2 || true
  exit 1
}
mkdir "$scratch/bin"
for tool in apt-get sudo npm flock; do
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s/calls"\n' "$tool" "$scratch" >"$scratch/bin/$tool"
done
cat >"$scratch/bin/dpkg-query" <<EOF
#!/bin/sh
printf '%s\\n' "dpkg-query \$*" >>"$scratch/calls"
[ -n "\${FAKE_ANSWER:-}" ] || exec /usr/bin/dpkg-query "\$@"
for name in "\$@"; do
  case \$name in
    -*) ;;
    dpkg) echo "dpkg amd64 install ok installed" ;;
    chromium) echo "chromium amd64 deinstall ok config-files" ;;
    libssl-dev) echo "libssl-dev arm64 install ok installed" ;;
    xdg-utils) echo "xdg-utils all install ok installed" ;;
    cmake) echo "cmake amd64 hold ok installed" ;;
    ninja-build) echo "ninja-build amd64 install reinstreq half-installed" ;;
    git) echo "dpkg-query: no packages found matching git" >&2 ;;
    *) echo "\$name amd64 install ok installed" ;;
  esac
done
EOF
chmod +x "$scratch/bin"/*
deps() { (cd "$repo" && PATH="$scratch/bin:$PATH" scripts/deps --run) || fail "scripts/deps --run failed"; }

deps
calls=$(cat "$scratch/calls")
[ "$(grep -c '^dpkg-query ' <<<"$calls")" -eq 1 ] || fail "not one dpkg-query"
[ "$(wc -l <<<"$calls")" -eq 1 ] || fail "more than the one dpkg-query ran on a ready machine"

rm "$scratch/calls"
FAKE_ANSWER=1 deps
installed=$(grep -oE 'install -y -qq --no-install-recommends .*' "$scratch/calls" | cut -d' ' -f5-) ||
  fail "nothing installed"
[ "$installed" = "chromium git libssl-dev ninja-build" ] ||
  fail "installed '$installed', not 'chromium git libssl-dev ninja-build'"
! grep -q '^npm' "$scratch/calls" || fail "npm ran"
# The same script beside lists of its own.
mkdir -p "$scratch/repo/scripts/packages"
cp "$repo/scripts/deps" "$scratch/repo/scripts/"
printf '# tools\nalpha beta\t gamma # trailing words\n\n  delta' >"$scratch/repo/scripts/packages/build.txt"
printf 'epsilon\r\nzeta eta\r\n' >"$scratch/repo/scripts/packages/desktop.txt"
printf '#only a comment' >"$scratch/repo/scripts/packages/router.txt"
printf 'theta\n' >"$scratch/repo/scripts/packages/window.txt"
rm "$scratch/calls"
(cd "$scratch/repo" && FAKE_ANSWER=1 PATH="$scratch/bin:$PATH" scripts/deps --run) ||
  fail "scripts/deps --run failed beside lists of its own"
asked=$(grep '^dpkg-query ' "$scratch/calls" | sed 's/.*\\n //' | tr ' ' '\n' | grep -vx dpkg | sort | tr '\n' ' ')
[ "$asked" = "alpha beta delta epsilon eta gamma theta zeta " ] ||
  fail "asked dpkg-query for '$asked', not 'alpha beta delta epsilon eta gamma theta zeta '"
echo "deps_test: one dpkg-query on a ready machine; installs what its answer leaves out; reads hand-written lists"
