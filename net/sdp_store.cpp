/*
 * Keeps the latest media lines of each RTP output and joins them into the text a DESCRIBE returns.
 * store_sdp filters and files the lines, and build_rtsp_sdp copies them out and adds the session
 * lines from the configuration. One lock guards the table between these calls.
 */
#include "net/sdp_store.h"

#include <mutex>

#include "core/config_records.h"

namespace {

struct sdp_table {
    std::recursive_mutex lock;
    std::string entries[6];  // video 0,1; audio 2,3; transport stream 4,5
};

sdp_table& table() {
    static sdp_table t;
    return t;
}

bool valid_stream(int stream) { return stream == 0 || stream == 1; }

}  // namespace

// Matches the four markers anywhere in a line and keeps the order of the input. An empty line ends
// the scan.
void filter_sdp_media(const std::string& sdp, std::string& out) {
    size_t pos = 0;
    for (;;) {
        const size_t end = sdp.find("\r\n", pos);
        if (end == std::string::npos) return;  // text after the last CR LF is not looked at
        const std::string line = sdp.substr(pos, end - pos);
        if (line.empty()) return;
        if (line.find("m=video") != std::string::npos || line.find("m=audio") != std::string::npos ||
            line.find("a=rtpmap:") != std::string::npos || line.find("a=fmtp:") != std::string::npos)
            out += line + "\r\n";
        pos = end + 2;
    }
}

void store_sdp(int stream, bool is_video, bool is_transport_stream, const char* sdp, int length) {
    if (!valid_stream(stream)) return;
    int entry;
    std::string text;
    if (is_transport_stream) {
        entry = 4 + stream;
        text = "m=video 9400 RTP/AVP 33\r\n";
    } else {
        // A null pointer or a length of zero or less becomes an empty text.
        filter_sdp_media(std::string(sdp ? sdp : "", sdp && length > 0 ? length : 0), text);
        // Without a usable line the entry stored earlier stays in force.
        if (text.empty()) return;
        entry = is_video ? stream : 2 + stream;
    }
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    t.entries[entry] = text;
}

void reset_sdp_table() {
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    for (int i = 0; i < 4; ++i) t.entries[i].clear();
}

// The comparison is exact, leading slash and case included; stream 0 wins if both have the same
// name.
int match_stream_name(const std::string& path) {
    if (path == config_stream(0).rtsp_uri.get()) return 0;
    if (path == config_stream(1).rtsp_uri.get()) return 1;
    return -1;
}

std::string build_rtsp_sdp(int stream) {
    if (!valid_stream(stream)) stream = 0;
    std::string video, audio;
    {
        auto& t = table();
        // The entries are copied under the lock and the text is put together after it is released.
        std::lock_guard<std::recursive_mutex> g(t.lock);
        video = t.entries[stream];
        audio = t.entries[2 + stream];
        // The transport-stream line stands in only while no video entry is stored.
        if (video.empty()) video = t.entries[4 + stream];
    }
    const auto& sc = config_stream(stream);
    std::string d;
    d += "v=0\r\n";
    d += "o=- 18467 41 IN IP4 0.0.0.0\r\n";
    d += "s=Unnamed\r\n";
    d += "i=N/A\r\n";
    if (sc.rtsp_enable == 2)
        d += "c=IN IP4 " + sc.rtsp_multicast_ip.get() + "/" +
             std::to_string(static_cast<unsigned>(config_system().udp_ttl)) + "\r\n";
    else
        d += "c=IN IP4 0.0.0.0\r\n";
    d += "t=0 0\r\n";
    d += "a=control:*\r\n";
    d += "a=range:npt=0-\r\n";
    // The shortest line the filter can store has 9 bytes, so this skips just the empty entries.
    // The name track1 is what SETUP looks for in the URL, as it does track2 for audio.
    if (video.size() > 5) d += video + "a=control:track1\r\n";
    // With both settings on, a fixed G.711 line replaces the stored audio: static payload type 0
    // for mu-law, 8 for A-law.
    if (sc.rtsp_g711 && sc.rtsp_g711_8k) {
        if (sc.rtsp_g711_mu)
            d += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\n";
        else
            d += "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\n";
        d += "a=control:track2\r\n";
    } else if (audio.size() > 5) {
        d += audio + "a=control:track2\r\n";
    }
    d += "\r\n";
    return d;
}
