# The Debian packages that quendril's scripts need, kept in this one place,
# and the function that installs those that are missing. Sourced by
# scripts/start.sh and scripts/test.sh (which .ci/run calls).

# Building the daemon.
build_packages=(g++ make cmake pkg-config libpcre3-dev libvectorscan-dev)
# The bundled example: its web server and the requests that show it.
example_packages=(python3 curl)
# The tests, the sanitizer and fuzz builds, the real clients and servers of
# the daemon-level tests, the second HTTP parser that reads what they relay,
# and the benchmark.
test_packages=(
  git libgtest-dev
  clang libclang-rt-14-dev
  iproute2 util-linux
  nginx haproxy wrk curl python3 python3-h11 nodejs apache2-utils
  slowhttptest libnginx-mod-http-modsecurity modsecurity-crs linux-perf
)

# Installs with apt-get those of the named packages that are not installed.
# Packages with services (nginx) must not start them, since the tests start
# their own: while apt-get runs, a policy-rc.d refuses every start, unless
# the machine has one of its own already.
install_packages() {
  local missing=() package
  if ! command -v dpkg-query >/dev/null; then
    echo "not a Debian machine: make sure these are installed: $*" >&2
    return 0
  fi
  for package in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] ||
      missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "please install, as root: apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "installing ${missing[*]}"
  local policy=/usr/sbin/policy-rc.d made=0 status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    made=1
  fi
  { apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      >/dev/null; } || status=$?
  [ "$made" -eq 0 ] || rm -f "$policy"
  return "$status"
}
