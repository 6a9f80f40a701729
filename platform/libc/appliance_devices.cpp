// Appliance build: devices are the real ones.
#include "platform/device_io.h"

device_io& devices() { return libc_devices(); }
