/*
 * Asks the kernel for an interface's hardware address, formats it as text, and probes for the
 * modem by opening its serial port. get_interface_mac_text chains the read and the formatting and
 * touches its output after a successful read only.
 */
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/interface_facts.h"
#include "platform/device_io.h"

std::string mac_to_string(const unsigned char mac[6]) {
    char text[32];
    snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool read_interface_mac(const char* interface_name, unsigned char mac[6]) {
    // The socket carries no traffic; it is just a handle for the ioctl.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("%s: Get Local MAC Fail!(socket)\r\n", interface_name);
        return false;
    }
    struct ifreq req;
    memset(&req, 0, sizeof req);
    // At most 15 characters go into the zeroed 16-byte field, so the name stays terminated.
    strncpy(req.ifr_name, interface_name, 15);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        printf("%s: Get Local MAC Fail!(ioctl)\r\n", interface_name);
        close(fd);
        return false;
    }
    close(fd);
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return true;
}

int get_interface_mac_text(const char* interface_name, std::string& out) {
    unsigned char mac[6];
    if (!read_interface_mac(interface_name, mac)) return 0;
    out = mac_to_string(mac);
    return 1;
}

int modem_present() {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    int fd = devices().open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    devices().close(fd);
    return 1;
}
