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
  apt-get update -qq
  if ((${#need[@]})); then apt-get install -y -qq "${need[@]}" >/dev/null; fi
  if ((${#need_nr[@]})); then apt-get install -y -qq --no-install-recommends "${need_nr[@]}" >/dev/null; fi
}
