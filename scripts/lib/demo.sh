# shellcheck shell=bash
# The first-run demo of scripts/run.sh: its configuration file, what run.sh
# may change in it, and busy ports. Sourced, not run; the tests source it too.
#
# run.sh changes a value in build/config.xml only while the file carries the
# demo mark and the value is still the one the demo put there: TokenUrl,
# BaseUrl and CaFile while they point at the stand-in cloud, Ports/Plain while
# it holds the port the demo chose. Anything the user changed stays.

demo_mark='Demo configuration written by scripts/run.sh'
# The demo's MQTT port when it is free, and where the search for another starts.
demo_preferred_port=1883

# xml_value FILE NAME: the text of the first <NAME> element that sits on one
# line, as written (entities not resolved).
xml_value() {
  sed -n "s|.*<$2>\([^<]*\)</$2>.*|\1|p" "$1" | head -n 1
}

# xml_set FILE NAME VALUE: replaces the text of every <NAME> element that sits
# on one line.
xml_set() {
  local value=$3
  # Quoted replacements: bash 5.2 reads an unquoted & there as the match.
  value=${value//&/"&amp;"}
  value=${value//</"&lt;"}
  value=${value//>/"&gt;"}
  # Escaped once more for sed's replacement text.
  value=${value//\\/"\\\\"}
  value=${value//&/"\\&"}
  value=${value//|/"\\|"}
  sed -i "s|<$2>[^<]*</$2>|<$2>$value</$2>|" "$1"
}

# port_in_use PORT: some TCP socket listens on PORT (any address).
port_in_use() {
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  [ -n "$(ss -Hltn "sport = :$1")" ]
}

# free_port_from PORT: prints PORT if nothing listens on it, else the first
# free one of the hundred after it. Another program may take it before the
# broker does; the broker then fails as it would on any busy port.
free_port_from() {
  local port
  for ((port = $1; port <= $1 + 100 && port <= 65535; port++)); do
    if ! port_in_use "$port"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# points_at_stand_in NAME VALUE CA: VALUE of element NAME is the stand-in
# cloud's (which listens on 127.0.0.1 at a port that changes on every start),
# or its CA file CA.
points_at_stand_in() {
  case $1 in
    TokenUrl) [[ $2 =~ ^https://127\.0\.0\.1:[0-9]+/token$ ]] ;;
    BaseUrl) [[ $2 =~ ^https://127\.0\.0\.1:[0-9]+$ ]] ;;
    CaFile) [ "$2" = "$3" ] ;;
    *) return 1 ;;
  esac
}

# demo_cloud_elements FILE CA WHICH: prints, one per line, the names of the
# cloud elements that point at the stand-in (WHICH=stand-in) or no longer do
# (WHICH=edited).
demo_cloud_elements() {
  local name
  for name in TokenUrl BaseUrl CaFile; do
    if points_at_stand_in "$name" "$(xml_value "$1" "$name")" "$2"; then
      [ "$3" = stand-in ] && echo "$name"
    else
      [ "$3" = edited ] && echo "$name"
    fi
  done
  return 0
}

# join_names A B C: "A, B and C".
join_names() {
  local out=$1
  shift
  while (($# > 1)); do
    out+=", $1"
    shift
  done
  (($#)) && out+=" and $1"
  echo "$out"
}

# demo_point_at_cloud FILE CLOUD CA: the cloud elements that still point at
# the stand-in are pointed at its new address CLOUD and CA file CA.
demo_point_at_cloud() {
  local name names
  mapfile -t names < <(demo_cloud_elements "$1" "$3" stand-in)
  for name in "${names[@]}"; do
    case $name in
      TokenUrl) xml_set "$1" TokenUrl "$2/token" ;;
      BaseUrl) xml_set "$1" BaseUrl "$2" ;;
      CaFile) xml_set "$1" CaFile "$3" ;;
    esac
  done
}

# demo_write FILE PORT CLOUD CA: the demo configuration.
demo_write() {
  cat >"$1" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!-- $demo_mark.
     While this comment is here, run.sh starts the local stand-in cloud with
     the broker and, on every start, points TokenUrl, BaseUrl and CaFile at it
     as long as they still point at it. Once you point one of them elsewhere,
     the file is yours: run.sh changes nothing in it and starts only the broker.
     For the real service, see the AVEVA quick start in docs/configuration.md
     and the annotated example packaging/config.xml. -->
<Config>
  <BrokerConfig>
    <Users>
      <User>
        <UserName>demo</UserName>
        <Password>demo</Password>
        <Permission>Yes</Permission>
      </User>
    </Users>
    <MaxPacketSize>65536</MaxPacketSize>
    <Ports>
      <Plain>$2</Plain>
      <Tls>8883</Tls>
    </Ports>
    <Tls>
      <Enable>false</Enable>
      <CertPem>server.crt</CertPem>
      <KeyPem>server.key</KeyPem>
    </Tls>
  </BrokerConfig>
  <ClientConfig>
    <MaxClient>100</MaxClient>
  </ClientConfig>
  <ConnectConfig>
    <TenantId>demo-tenant</TenantId>
    <NamespaceId>demo-namespace</NamespaceId>
    <StreamId>demo-stream</StreamId>
    <ClientId>client</ClientId>
    <ClientSecret>secret</ClientSecret>
    <TokenUrl></TokenUrl>
    <Scope></Scope>
    <BaseUrl></BaseUrl>
    <CaFile></CaFile>
  </ConnectConfig>
</Config>
EOF
  xml_set "$1" TokenUrl "$3/token"
  xml_set "$1" BaseUrl "$3"
  xml_set "$1" CaFile "$4"
}

# demo_choose_port FILE RECORD: makes sure the demo's MQTT port is free.
# When the port in FILE is busy and is the one the demo chose (written in
# RECORD; without RECORD, the preferred port), another free port goes into
# FILE and RECORD. A port the user chose is left as it is.
demo_choose_port() {
  local current chosen port
  current=$(xml_value "$1" Plain)
  port_in_use "$current" || return 0
  chosen=$(cat "$2" 2>/dev/null || echo "$demo_preferred_port")
  # A port of the user's own fails as it would anywhere; run.sh then says why.
  [ "$current" = "$chosen" ] || return 0
  if ! port=$(free_port_from "$demo_preferred_port"); then
    echo "run.sh: no free port from $demo_preferred_port on for the demo" >&2
    return 1
  fi
  xml_set "$1" Plain "$port"
  echo "$port" >"$2"
  echo "Port $current is in use by another program (another MQTT broker?): the demo takes port $port" \
    "and has written it into $1."
}

# explain_listen_failure FILE: after the broker ended with status 2, says
# which configured port could not be opened and what to change.
explain_listen_failure() {
  local plain tls enable
  plain=$(xml_value "$1" Plain)
  tls=$(xml_value "$1" Tls)
  enable=$(xml_value "$1" Enable)
  enable=${enable//[[:space:]]/}
  if port_in_use "$plain"; then
    echo "run.sh: port $plain is in use by another program (another MQTT broker?), so the" \
      "broker could not listen on it. Put a free port into <Plain> (under <Ports>) in $1," \
      "or stop the other program." >&2
  elif [[ $enable =~ ^(1|t|T|TRUE|true|True)$ ]] && port_in_use "$tls"; then
    echo "run.sh: port $tls is in use by another program, so the broker could not listen" \
      "on it. Put a free port into <Tls> (under <Ports>) in $1, or stop the other program." >&2
  else
    echo "run.sh: the broker could not open a listener (message above); check <Plain>" \
      "and <Tls> under <Ports> in $1." >&2
  fi
}

# wait_for_line FILE OFFSET PID TEXT SECONDS: waits until a line ending in
# TEXT is appended to FILE after its first OFFSET bytes; fails when process
# PID ends first or SECONDS pass. tail follows the file through inotify.
wait_for_line() {
  local fd tail_pid line found=1 deadline=$((SECONDS + $5))
  exec {fd}< <(exec tail -c "+$(($2 + 1))" -F --pid="$3" "$1" 2>/dev/null)
  tail_pid=$!
  while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) -u "$fd" line; do
    if [[ $line == *"$4" ]]; then
      found=0
      break
    fi
  done
  kill "$tail_pid" 2>/dev/null || true
  exec {fd}<&-
  return $found
}
