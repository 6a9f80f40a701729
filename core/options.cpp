/*
 * Parses the command line with getopt and writes the port and the watchdog switch into the shared
 * config_system() record. The defaults go in first, so an option left out keeps port 80 and the
 * watchdog on. A bad port or an unknown option ends the process through bad_option.
 */
#include "core/options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include "core/config_records.h"

const char* const encoderd_version = ENCODERD_VERSION;

void usage(const char* program) {
    printf("Build: %s\n", __DATE__ " " __TIME__);
    printf("Version: %s\n", encoderd_version);
    puts("Usage:");
    printf("%s [-w wdt] [-p port]\n", program);
    puts("-w watchdog_enable\t\tdefault 1");
    puts("-p http_port\t\t\tdefault 80");
}

namespace {

[[noreturn]] void bad_option(const char* program) {
    usage(program);
    fflush(stdout);
    exit(1);
}

// A whole decimal number in [lo, hi], or false.
bool parse_number(const char* text, long lo, long hi, long& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // The test of *end refuses trailing text such as "80x", and errno catches numbers too large
    // for a long.
    if (errno || *end || v < lo || v > hi) return false;
    value = v;
    return true;
}

}  // namespace

int parse_options(int argc, char** argv) {
    system_config& sys = config_system();
    sys.option_http_port = 80;
    sys.watchdog_enable = 1;
    // getopt keeps its position in this global; setting it back makes a repeated call start at the
    // first argument again.
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "p:w:")) != -1) {
        long v = 0;
        switch (c) {
            case 'p':
                // A port the server could never bind would only end in a
                // reboot later: refuse it here.
                if (!parse_number(optarg, 0, 65535, v)) bad_option(argv[0]);
                // "-p 0" selects the default port.
                sys.option_http_port = v == 0 ? 80 : static_cast<int>(v);
                break;
            case 'w':
                // Any number other than 0, even a negative one, switches the watchdog on.
                sys.watchdog_enable = strtol(optarg, nullptr, 10) != 0;
                break;
            default:
                bad_option(argv[0]);
        }
    }
    return static_cast<int>(sys.watchdog_enable);
}
