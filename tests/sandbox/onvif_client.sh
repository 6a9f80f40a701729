# The npm "onvif" client for the sandbox tests (sourced). It is installed
# from the npm registry on first use into a cache outside the repository.
ONVIF_NPM_DIR=${ONVIF_NPM_DIR:-/var/cache/encoderd-npm}

# onvif_client_ready: true when node can load the client (installs it first).
onvif_client_ready() { npm_cached "$ONVIF_NPM_DIR" onvif@0.8 onvif/package.json; }
