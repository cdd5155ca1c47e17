#!/usr/bin/env bash
# scripts/bootstrap --missing on a mix of packages: one this machine has (dpkg is always there),
# names it has never installed, and its own list. The detection must name exactly the missing
# ones and install nothing (apt-get is shadowed so any install attempt fails the test).
set -uo pipefail
bootstrap=$1
fail=0
check() {  # check <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
    fail=1
  else
    printf 'ok: %s\n' "$1"
  fi
}

shadow=$(mktemp -d)
trap 'rm -rf "$shadow"' EXIT
for tool in apt-get apt sudo dpkg-reconfigure; do
  printf '#!/bin/sh\necho "install attempted: %s $*" >&2\nexit 99\n' "$tool" > "$shadow/$tool"
  chmod +x "$shadow/$tool"
done
export PATH="$shadow:$PATH"

never1=nrv-test-never-installed-a
never2=nrv-test-never-installed-b

out=$("$bootstrap" --missing "$never1" dpkg 2>&1); rc=$?
check "exit status with one missing and one installed package" 0 "$rc"
check "only the never-installed package is reported" "$never1" "$out"

out=$("$bootstrap" --missing dpkg 2>&1); rc=$?
check "an installed package alone: nothing missing" "0:" "$rc:$out"

out=$("$bootstrap" --missing "$never1" "$never2" 2>&1); rc=$?
check "none of the packages installed (the query itself fails)" "0:$never1
$never2" "$rc:$out"

# g++ holds regular-expression characters; it must be matched as a plain name.
if dpkg-query -W -f='${Status}\n' g++ 2>/dev/null | grep -q ' installed$'; then
  out=$("$bootstrap" --missing g++ "$never1" 2>&1)
  check "a name with '+' is matched literally" "$never1" "$out"
fi

# The real list: runs without error, and whatever it reports is really not installed.
out=$("$bootstrap" --missing 2>&1); rc=$?
check "the project's own list is checked without error" 0 "$rc"
for p in $out; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then
    check "reported missing but installed: $p" "missing" "installed"
  fi
done

# The install path with a package that cannot be installed: bootstrap names it and fails,
# never a silent exit. (apt-get is the failing stand-in above.)
out=$(NRV_BOOTSTRAP_EXTRA_PACKAGES="$never1" "$bootstrap" 2>&1); rc=$?
check "a failed install ends non-zero" "fail" "$([ "$rc" != 0 ] && echo fail || echo "rc $rc")"
case $out in
  *"bootstrap: installing"*"$never1"*"bootstrap: apt-get update failed"*) check "the failed install is said" ok ok ;;
  *) check "the failed install is said" "installing $never1 … apt-get update failed" "$out" ;;
esac

out=$("$bootstrap" --bogus 2>&1); rc=$?
check "an unknown option is refused with its usage" "2" "$rc"
exit $fail
