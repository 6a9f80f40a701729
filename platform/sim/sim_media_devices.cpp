/*
 * Builds the simulated media devices and hands them to the board under the paths the program
 * opens. Paired devices get their chain number, 0 or 1, at construction. The HDMI netlink object
 * is also kept in a global, because the socket factory is a plain function and has no other way to
 * reach it.
 */
#include "platform/sim/sim_media_devices.h"

#include <cstring>
#include <memory>

#include "platform/sim/capture_node.h"
#include "platform/sim/sim_board.h"
#include "platform/sim/sim_dma_proxy.h"
#include "platform/sim/sim_fps.h"
#include "platform/sim/sim_inputs.h"
#include "platform/sim/sim_osd.h"
#include "platform/sim/sim_receivers.h"

namespace {

struct subdev_entry {
    const char* entity;
    const char* path;
};

// Must agree with the sandbox's media-ctl answers (tools/stub-replies).
const subdev_entry k_subdevs[] = {
    {"a0040000.v_proc_ss", "/dev/v4l-subdev0"},
    {"a0080000.v_proc_ss", "/dev/v4l-subdev1"},
    {"80100000.v_smpte_uhdsdi_rx_ss", "/dev/v4l-subdev2"},
    {"a0000000.v_proc_ss", "/dev/v4l-subdev3"},
    {"a0010000.v_proc_ss", "/dev/v4l-subdev4"},
};

std::shared_ptr<sim_hdmi_netlink> g_netlink;

// Passes the request to the registered netlink object. Before registration has set it, the answer
// is -2.
int netlink_factory(int domain, int type, int protocol) {
    return g_netlink ? g_netlink->make_socket(domain, type, protocol) : -2;
}

}  // namespace

// Gives an empty string, not null, for an unknown or null entity, so the result can be used as a
// string unchecked. Found paths are literals and need no freeing.
const char* sim_subdev_path(const char* entity) {
    for (const auto& e : k_subdevs)
        if (entity && strcmp(entity, e.entity) == 0) return e.path;
    return "";
}

void register_sim_media_devices(sim_board& board) {
    board.add_device("/dev/video0", std::make_shared<sim_capture_node>(0));
    board.add_device("/dev/video1", std::make_shared<sim_capture_node>(1));
    board.add_device("/dev/osd0", std::make_shared<sim_osd_plane>(0));
    board.add_device("/dev/osd1", std::make_shared<sim_osd_plane>(1));
    board.add_device("/dev/fps0", std::make_shared<sim_fps_converter>(0));
    board.add_device("/dev/fps1", std::make_shared<sim_fps_converter>(1));
    board.add_device("/dev/switch", std::make_shared<sim_input_switch>());
    board.add_device("/dev/dma_proxy_rx", std::make_shared<sim_dma_proxy>());
    // The path comes from the table, so the device sits where sim_subdev_path() says it is:
    // /dev/v4l-subdev2.
    board.add_device(sim_subdev_path("80100000.v_smpte_uhdsdi_rx_ss"), std::make_shared<sim_sdi_receiver>());
    // Reached only through sockets of the factory, never opened by path.
    g_netlink = std::make_shared<sim_hdmi_netlink>(board);
    board.add_device("netlink:hdmi", g_netlink);
    board.add_socket_factory(netlink_factory);
    // Started last, so the thread begins to apply control lines when the devices are already
    // registered.
    sim_inputs::instance().start_control_watch();
}
