// Network services that are not built yet.
#include <stdio.h>

#include "core/placeholder.h"
#include "net/hls_playlist.h"
#include "net/http_stream.h"
#include "net/push_recorder.h"
#include "core/config_records.h"

