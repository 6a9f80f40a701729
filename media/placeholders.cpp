// Media capture and encoding that is not built yet.
#include <time.h>

#include "core/placeholder.h"
#include "media/nosignal_picture.h"
#include "platform/vcu/al_pixmap.h"

// No-signal picture: the capture device encodes its first buffer as it is.
void make_nosignal_file(const std::string&, const stream_config&) { placeholder("make_nosignal_file"); }
