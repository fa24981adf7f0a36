#!/usr/bin/env bash
# Builds the game for the browser into build-web/: index.html, app.js (the page),
# editor.js (its editor, loaded after the title), style.css, run.js and run.wasm
# (the game). Installs what is missing first: emscripten from Debian, node and
# npm, and the console fonts.
# The native build never needs any of it.
#
#   scripts/web.sh            build
#   scripts/web.sh --test     also install Chromium, for scripts/web-test.sh
#
# Serve the folder with any static file server, e.g.
#   python3 -m http.server --bind 127.0.0.1 --directory build-web 8000
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build-web
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

install_missing() {
    local pkgs=(cmake g++ make gzip console-setup-linux nlohmann-json3-dev emscripten) missing=()
    [ "${1:-}" = "--test" ] && pkgs+=(chromium python3)
    command -v node > /dev/null || pkgs+=(nodejs)
    command -v npm > /dev/null || pkgs+=(npm)
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}"
}

# The font generator runs at build time, so it is built for this machine.
build_host_tools() {
    mkdir -p "$out/host"
    local tool=$out/host/psf2cpp src=$top/surface/tools/psf2cpp.cpp
    if [ ! -x "$tool" ] || [ "$src" -nt "$tool" ]; then
        c++ -std=c++20 -O2 -o "$tool" "$src"
    fi
}

build_game() {
    # Debian's emscripten finds its node modules (acorn) only through NODE_PATH.
    export NODE_PATH=/usr/share/nodejs
    emcmake cmake -S "$top" -B "$out/wasm" -DCMAKE_BUILD_TYPE=Release -DTK_WERROR=ON \
        -DTK_HOST_PSF2CPP="$out/host/psf2cpp" > "$out/configure.log" ||
        { cat "$out/configure.log"; exit 1; }
    cmake --build "$out/wasm" -j "$jobs"
}

# The page's packages are pinned in web/package-lock.json and installed here,
# never in the source tree.
install_node_packages() {
    mkdir -p "$out/node"
    if ! cmp -s "$top/web/package-lock.json" "$out/node/package-lock.json" ||
        [ ! -d "$out/node/node_modules" ]; then
        cp "$top/web/package.json" "$top/web/package-lock.json" "$out/node/"
        (cd "$out/node" && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

build_page() {
    NODE_PATH=$out/node/node_modules "$out/node/node_modules/.bin/esbuild" "$top/web/app.js" \
        "$top/web/editor.js" \
        --bundle --minify --splitting --format=esm --target=chrome100,firefox100,safari15 \
        --loader:.tk=text --loader:.md=text --outdir="$out" --log-level=warning
    cp "$top/web/index.html" "$top/web/style.css" "$top/web/boot.js" "$top/web/favicon.svg" \
        "$out/wasm/run.js" "$out/wasm/run.wasm" "$out/"
}

install_missing "${1:-}"
build_host_tools
build_game
install_node_packages
build_page
echo "The page is in build-web/. Serve it with any static file server, e.g."
echo "  python3 -m http.server --bind 127.0.0.1 --directory build-web 8000"
echo "and open http://127.0.0.1:8000/"
