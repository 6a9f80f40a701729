#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/interface_facts.h"

std::string mac_to_string(const unsigned char mac[6]) {
    char text[32];
    snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

int get_interface_mac_text(const char* interface_name, std::string& out) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("%s: Get Local MAC Fail!(socket)\r\n", interface_name);
        return 0;
    }
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, interface_name, 15);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        printf("%s: Get Local MAC Fail!(ioctl)\r\n", interface_name);
        close(fd);
        return 0;
    }
    close(fd);
    out = mac_to_string(reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data));
    return 1;
}

int modem_present() {
    int fd = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}
