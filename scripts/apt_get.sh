# Sourced by setup.sh: apt_get runs apt-get as root (through sudo when not
# root already).
# apt-get waits for another package install on this machine (a second
# clone setting up at the same time) instead of failing on its lock: dpkg's
# lock through apt's own timeout, the package lists' lock (which that
# timeout does not cover) by trying again, for up to 15 minutes.
apt_get() {
  local sudo_cmd=() out said="" deadline=$((SECONDS + 900))
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  while :; do
    if out=$(DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 "$@" 2>&1); then
      [[ -z $out ]] || printf '%s\n' "$out"
      return 0
    fi
    if [[ $out == *"Could not get lock"* ]] && ((SECONDS < deadline)); then
      [[ -n $said ]] || echo "setup: another package install holds apt's lock; waiting for it to finish"
      said=1
      sleep "${QN_APT_LOCK_RETRY_S:-3}"
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}
