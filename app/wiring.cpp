#include "app/wiring.h"

#include "device/dhcp_leases.h"
#include "device/system_readings.h"
#include "net/discover.h"
#include "net/hls_playlist.h"

void connect_upward_calls() {
    // Address changes reopen the WS-Discovery socket (and so its membership).
    set_network_change_hook(restart_discover);
    // The HLS playlists drop segments when the appliance runs short of memory.
    set_hls_memory_reader(read_available_memory_kb);
}
