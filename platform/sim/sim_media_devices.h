// Registers the simulated board's media devices: capture nodes /dev/video0
// and /dev/video1, OSD planes /dev/osd0 and /dev/osd1, frame-rate converters
// /dev/fps0 and /dev/fps1, the input
// switch /dev/switch, the audio DMA proxy /dev/dma_proxy_rx, the SDI
// receiver's sub-device /dev/v4l-subdev2 and the HDMI receiver's netlink
// reports. Called once by the board's constructor.
#pragma once

class sim_board;

void register_sim_media_devices(sim_board& board);

// Sub-device nodes of the media entities, as "media-ctl -e" reports them on
// the simulated board.
const char* sim_subdev_path(const char* entity);
