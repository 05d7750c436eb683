#!/usr/bin/env bash
# Builds quendril and starts it on the bundled example: the proxy on
# 127.0.0.1:18080 in front of a small web server on 127.0.0.1:18081.
# Run it as root: the daemon writes /var/run/quendril.pid, then runs as nobody.
set -euo pipefail
cd "$(dirname "$0")/.."
run=/tmp/quendril-example

if [ "$(id -u)" -ne 0 ]; then
    echo "run as root: quendril writes /var/run/quendril.pid" >&2
    exit 1
fi

# A fresh Debian machine lacks the build tools and the example's web server.
. scripts/packages.sh
install_packages "${build_packages[@]}" "${example_packages[@]}"

cmake -S . -B build/daemon -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRIL_TESTS=OFF >/dev/null
cmake --build build/daemon --target quendril -j"$(nproc)"

# The daemon opens its log only after it has become nobody.
mkdir -p "$run"
chown nobody "$run"

if ! { [ -f "$run/backend.pid" ] && kill -0 "$(cat "$run/backend.pid")" 2>/dev/null; }; then
    nohup python3 -m http.server 18081 --bind 127.0.0.1 --directory examples/www \
        >"$run/backend.log" 2>&1 &
    echo $! >"$run/backend.pid"
fi
sh scripts/quendril.sh start examples/quendril.conf

cat <<END

quendril listens on 127.0.0.1:18080; its log is $run/quendril.log.
  curl -i http://127.0.0.1:18080/
  curl -i "http://127.0.0.1:18080/?id=1%27%20or%201=1--"
To stop it and the example web server:
  sh scripts/quendril.sh stop; kill "\$(cat $run/backend.pid)"
END
