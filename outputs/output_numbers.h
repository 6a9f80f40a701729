// Output numbers within a stream (output k of stream s is slot 2k + s).
#pragma once

enum output_number {
    out_ts = 0,
    out_flv = 1,
    out_rtmp = 2,
    out_hls_ts = 3,
    out_rtp_video = 4,
    out_rtp_audio = 5,
    out_rtp_ts = 6,
    out_hls_fmp4 = 7,
    out_fmp4 = 8,
};
