// Media capture and encoding that is not built yet.
#include <time.h>

#include "core/placeholder.h"
#include "media/nosignal_picture.h"
#include "media/osd_devices.h"
#include "platform/vcu/al_pixmap.h"

void osd_reopen_devices(bool) { placeholder("osd_reopen_devices"); }
void osd_init_static_areas() { placeholder("osd_init_static_areas"); }
void osd_refresh_clock() { placeholder("osd_refresh_clock"); }

// No-signal picture: the capture device encodes its first buffer as it is.
void make_nosignal_file(const std::string&, const stream_config&) { placeholder("make_nosignal_file"); }
