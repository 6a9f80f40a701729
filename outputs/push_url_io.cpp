/*
 * Checks push URLs against the protocols of their output type and opens the RTMP connection with
 * FFmpeg. The prefix check and the opening are separate steps: open_rtmp_io does not call
 * push_url_allowed itself.
 */
#include "outputs/push_url_io.h"

#include <string.h>
#include <strings.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "outputs/fmp4_dir.h"
#include "outputs/i_muxer.h"

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix) {
    const size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Returning 0 tells FFmpeg to go on, so this callback cannot cut a blocked open short.
int never_interrupt(void*) { return 0; }

}  // namespace

bool push_url_allowed(int type, const std::string& url) {
    if (type == output_rtmp)
        return starts_with_nocase(url, "rtmp://") || starts_with_nocase(url, "rtmps://") ||
               starts_with_nocase(url, "rtmpt://");
    if (type == output_rtsp_push) return starts_with_nocase(url, "rtsp://");
    if (type == output_hls_fmp4) return fmp4_path_allowed(url);
    return true;
}

int open_rtmp_io(const std::string& url, AVIOContext** io) {
    AVIOInterruptCB interrupt = {never_interrupt, nullptr};
    AVDictionary* options = nullptr;
    // FFmpeg's RTMP takes "timeout" as a listen time-out; the generic
    // read/write time-out bounds the push instead.
    av_dict_set(&options, "rw_timeout", "5000000", 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    // The list also names the layers underneath: rtmpt runs over ffrtmphttp and http, rtmps over
    // tls, and these over tcp.
    av_dict_set(&options, "protocol_whitelist", "rtmp,rtmps,rtmpt,ffrtmphttp,http,tcp,tls", 0);
    const int r = avio_open2(io, url.c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
    // avio_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    return r;
}
