#include "app/wiring.h"

#include "api/discover.h"
#include "device/dhcp_leases.h"
#include "device/system_readings.h"
#include "media/audio_encoders.h"
#include "media/osd_devices.h"
#include "net/hls_playlist.h"
#include "outputs/frame_fanout.h"
#include "outputs/muxer_output.h"

void connect_upward_calls() {
    // Address changes reopen the WS-Discovery socket (and so its membership).
    set_network_change_hook(restart_discover);
    // The HLS playlists drop segments when the appliance runs short of memory.
    set_hls_memory_reader(read_available_memory_kb);
    // Each main-stream picture redraws the OSD's clock and static areas.
    set_main_picture_hook(osd_picture_refresh);
    // Opus outputs take their codec header from the audio encoder.
    set_audio_header_source(audio_encoder_extradata);
}
