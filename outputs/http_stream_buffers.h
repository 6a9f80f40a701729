#pragma once

void reset_flv_splitters();
void reset_fmp4_fragmenters();
void reset_ts_segment_buffers();
void clean_fmp4_dir();
