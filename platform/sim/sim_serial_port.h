// Serial ports of the simulated board. The board's serial paths open only a
// pseudo-terminal slave: by default the same path, which the sandbox's serial
// simulator makes a link to /dev/pts/N; unit tests register a slave they
// opened themselves. Anything else there, or nothing, fails like an absent
// device, so a PC build never opens a serial device of the host.
#pragma once
#include <string>

#include "platform/sim/sim_board.h"

class sim_serial_port : public sim_device {
public:
    explicit sim_serial_port(std::string target) : target_(std::move(target)) {}
    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    const std::string& target() const { return target_; }

private:
    std::string target_;
};

// The serial paths of the board: the modem's AT ports and the UARTs.
extern const char* const k_sim_serial_paths[5];
void register_sim_serial_ports(sim_board& board);
