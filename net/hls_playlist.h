#pragma once
#include "core/buffer.h"

int web_update_hls(int stream, const tuft::shared_buffer& segment);
