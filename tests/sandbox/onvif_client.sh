# The npm "onvif" client for the sandbox tests (sourced). It is installed
# from the npm registry on first use into a cache outside the repository.
ONVIF_NPM_DIR=${ONVIF_NPM_DIR:-/var/cache/encoderd-npm}

# onvif_client_ready: true when node can load the client (installs it first).
onvif_client_ready() {
    command -v node > /dev/null || return 1
    [ -f "$ONVIF_NPM_DIR/node_modules/onvif/package.json" ] && return 0
    command -v npm > /dev/null || return 1
    mkdir -p "$ONVIF_NPM_DIR"
    local i
    for i in 1 2 3; do
        npm install --no-audit --no-fund --silent --prefix "$ONVIF_NPM_DIR" onvif@0.8 > /dev/null 2>&1 && return 0
        sleep 2
    done
    return 1
}
