# Shared by the setup scripts; sourced, not run.
# install_missing NAME: installs what of the arrays `packages` and
# `norecommends` (the latter without recommends) is not installed yet.
# Prints nothing and touches nothing when everything is present; NAME
# prefixes its messages.

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

install_missing() {
  local name=$1
  local need need_nr
  mapfile -t need < <(missing "${packages[@]}")
  mapfile -t need_nr < <(missing "${norecommends[@]}")
  if ((${#need[@]} + ${#need_nr[@]} == 0)); then
    return 0
  fi

  if [ "$(id -u)" -ne 0 ]; then
    echo "$name: missing packages: ${need[*]} ${need_nr[*]}; run this script as root" >&2
    exit 1
  fi

  export DEBIAN_FRONTEND=noninteractive
  echo "$name: installing ${need[*]} ${need_nr[*]}"
  # The tests run HAProxy, nginx and Prometheus as their own children: keep
  # the packages from starting system-wide services (nginx on port 80).
  local policy=/usr/sbin/policy-rc.d made_policy=0 rc=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  {
    apt-get update -qq &&
      { ((${#need[@]} == 0)) || apt-get install -y -qq "${need[@]}" >/dev/null; } &&
      { ((${#need_nr[@]} == 0)) || apt-get install -y -qq --no-install-recommends "${need_nr[@]}" >/dev/null; }
  } || rc=$?
  if ((made_policy)); then rm -f "$policy"; fi
  return "$rc"
}
