// Value checks of the settings keys. A check says whether a value may be
// stored and may adjust it first (a clamp, a "/" in front of a URI). The
// settings-file reader, the typed setters of the store and the request
// handlers all go through the same checks.
#pragma once
#include <cstdint>
#include <string>

using config_number_check = bool (*)(int64_t& value);
using config_text_check = bool (*)(std::string& value);

// Numbers (the value of an unsigned field is given as 0..4294967295).
bool check_any_number(int64_t& v);
bool check_bool(int64_t& v);  // any value other than 0 becomes 1
template <int64_t lo, int64_t hi>
bool check_range(int64_t& v) {
    return v >= lo && v <= hi;
}
bool check_udp_ttl(int64_t& v);           // 0 -> 1, above 255 -> 128
bool check_sock_buf_size(int64_t& v);     // 0 -> 1048576, above 20971520 -> 20971520
bool check_srt_latency(int64_t& v);       // above 10000 -> 10000
bool check_ts_once(int64_t& v);           // 2 or less -> 3, above 128 -> 128
bool check_sap_enable(int64_t& v);        // 1 stays, anything else -> 0
bool check_aenc_samplerate(int64_t& v);   // 44100 stays, anything else -> 48000
// The audio input rate: 0 (the input carries no audio) or 8000..192000 Hz, the
// rates an HDMI source may send. The HDMI monitor stores only these too, so
// whatever it measured reads back at the next start.
bool input_sample_rate_kept(int64_t rate);
bool check_ai_samplerate(int64_t& v);
bool check_aenc_codec(int64_t& v);        // a codec selector the encoders know
bool check_venc_codec(int64_t& v);        // 96, 265 or 1002
bool check_venc_fourcc(int64_t& v);       // a picture format the encoder offers (NV12 NV16 XV15 XV20 Y800 XV10)
bool check_file_split_time(int64_t& v);   // 60 or more
bool check_osd_position(int64_t& v);      // negative -> 0
bool check_osd_alpha(int64_t& v);         // outside 0..256 -> 200
bool check_osd_font_size(int64_t& v);     // clamped to 8..72
bool check_osd_color(int64_t& v);         // 0xF1F1F1 (the key colour) -> 0xF2F2F2

// Texts. Every text check refuses CR, LF and NUL first (config_text_line_safe),
// so no value can break the line structure of the settings files.
bool config_text_line_safe(const std::string& v);
bool check_any_text(std::string& v);
bool check_ipv4(std::string& v);            // dotted IPv4 address, whole value
bool check_mac(std::string& v);             // six hex pairs, separators / : - or blank; stored with ':'
bool check_wpa_psk(std::string& v);         // up to 63 characters (no control) or 64 hex digits
bool check_uri_path(std::string& v);        // "/x..." (or "x..." given a "/"), not "/" or empty
bool check_hostname(std::string& v);        // letters, digits - _ . ; 1..127, first a letter or digit
bool check_host(std::string& v);            // letters, digits - . ; at most 253, first a letter or
                                            // digit; empty allowed
bool check_no_control(std::string& v);      // no byte below 0x20 and no 0x7F
bool check_no_control_quote(std::string& v);  // also no double quote
bool check_hostap_psk(std::string& v);      // 8..63 characters (no control) or 64 hex digits
bool check_rtmp_publish_uri(std::string& v);  // rtmp:// rtmps:// rtmpt:// rtsp://
bool check_srt_publish_uri(std::string& v);   // srt://
bool check_https_uri(std::string& v);         // https://
bool check_srt_key(std::string& v);           // at most 32 characters
bool check_language(std::string& v);          // "english" or "chinese"
bool check_file_name(std::string& v);         // no '/', not ".." and not empty

// The text forms of the settings files: a whole optional sign and decimal
// digits within the field's range. Unsigned: "-n" stores n negated modulo 2^32.
bool parse_config_i32(const std::string& text, int64_t& value);
bool parse_config_u32(const std::string& text, int64_t& value);
