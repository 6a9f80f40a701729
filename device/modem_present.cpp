/*
 * Takes the modem as present when its serial port opens.
 */
#include <fcntl.h>
#include <unistd.h>

#include "device/modem.h"

int modem_present() {
    int fd = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}
