#!/usr/bin/env bash
# apt_get waits for a lock another package install holds, says so once, and
# still reports any other failure: run against a stand-in apt-get that is
# locked out twice before it succeeds, then one that fails outright.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/apt-get" <<'FAKE'
#!/usr/bin/env bash
n=$(( $(cat "$APT_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$APT_COUNT"
if [[ ${APT_MODE:-} == broken ]]; then echo "E: Unable to locate package nothing-such" >&2; exit 100; fi
if ((n <= 2)); then echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2; exit 100; fi
echo "installed"
FAKE
chmod +x "$tmp/apt-get"
# sudo, where the test runs as another user, must reach the stand-in too.
cat >"$tmp/sudo" <<'FAKE'
#!/usr/bin/env bash
exec "$@"
FAKE
chmod +x "$tmp/sudo"
export PATH="$tmp:$PATH" APT_COUNT="$tmp/count" QN_APT_LOCK_RETRY_S=0
source "$here/apt_get.sh"

out=$(apt_get install -y something)
[[ $(cat "$tmp/count") == 3 ]] || { echo "FAIL: tried $(cat "$tmp/count") times, want 3"; exit 1; }
[[ $out == *"holds apt's lock; waiting"* ]] || { echo "FAIL: no waiting line in: $out"; exit 1; }
[[ $(grep -c "waiting" <<<"$out") == 1 ]] || { echo "FAIL: the waiting line more than once: $out"; exit 1; }
[[ $out == *installed* ]] || { echo "FAIL: the install's own output lost: $out"; exit 1; }

rm -f "$tmp/count"
if APT_MODE=broken apt_get install -y nothing-such 2>"$tmp/err"; then echo "FAIL: a failed install passed"; exit 1; fi
[[ $(cat "$tmp/count") == 1 ]] || { echo "FAIL: a failure other than the lock was tried again"; exit 1; }
grep -q "Unable to locate package" "$tmp/err" || { echo "FAIL: the failure's text lost"; exit 1; }
echo "PASS"
