/*
 * Answers ONVIF media requests by filling XML templates held as string constants and passing the
 * finished body to one envelope writer. Live values come from the stream records for profiles,
 * encoders and RTSP addresses, and from the group record for the capture size and rate; the rest
 * is constant. Requests that pick a stream carry its index inside a token, so the prefixes written
 * in replies must equal those looked up in later requests. Only the OSD setter changes state: it
 * decodes, checks, stores, saves and then asks for a pipeline restart, and leaves at the first
 * check that fails.
 */
#include "api/onvif_media.h"

#include <stdio.h>

#include <string>

#include "api/onvif_soap.h"
#include "api/web_text_rules.h"
#include "core/config_records.h"
#include "core/pipeline.h"
#include "core/xml_writer.h"

namespace {

void answer(std::string& out, const std::string& body) { onvif_append_envelope(out, body); }

#define ONVIF_MULTICAST                                                                              \
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address>" \
    "</tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"

// Shared by the profile and the encoder configuration replies, so both describe a stream in the
// same way. Its four keys must be filled by whichever function uses the text, here profile_body
// and video_encoder_fields. A key added here needs a fill in both, or it goes out to clients as it
// stands.
#define ONVIF_VIDEO_ENCODER_FIELDS                                                                        \
    "<tt:Name>VideoEncoderConfig%%index%%</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>" \
    "<tt:Resolution><tt:Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</tt:Height></tt:Resolution>" \
    "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%%video_framerate%%</tt:FrameRateLimit>"   \
    "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</tt:BitrateLimit></tt:RateControl>"    \
    "<tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile></tt:H264>"            \
    ONVIF_MULTICAST "<tt:SessionTimeout>PT0S</tt:SessionTimeout>"

// Starts with the token attribute and closes the start tag itself, so the text in front must end
// in an element name left open. That lets the plural and the singular reply share it.
#define ONVIF_AUDIO_ENCODER_CONSTANT                                                                     \
    " token=\"VuskAEncoderToken\"><tt:Name>AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount>"    \
    "<tt:Encoding>G711</tt:Encoding><tt:Bitrate>64</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>" ONVIF_MULTICAST \
    "<tt:SessionTimeout>PT0S</tt:SessionTimeout>"

#define ONVIF_YCBCR "http://www.onvif.org/ver10/colorspace/YCbCr"

// Inner part of a profile; the callers add the enclosing element, whose name is plural in the list
// reply and singular in the other. The width and height keys occur twice and the index key three
// times, so replace_key has to fill every occurrence, not just the first.
const char profile_template[] =
    "<tt:Name>Stream%%index%%</tt:Name>"
    "<tt:VideoSourceConfiguration token=\"VideoSourceToken\"><tt:Name>VideoSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds height=\"%%video_height%%\" width=\"%%video_width%%\" y=\"0\" x=\"0\"></tt:Bounds>"
    "</tt:VideoSourceConfiguration>"
    "<tt:AudioSourceConfiguration token=\"AudioSourceToken\"><tt:Name>AudioSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></tt:AudioSourceConfiguration>"
    "<tt:VideoEncoderConfiguration token=\"VuskVEncoderToken%%index%%\">" ONVIF_VIDEO_ENCODER_FIELDS
    "</tt:VideoEncoderConfiguration>"
    "<tt:AudioEncoderConfiguration token=\"VuskAEncoderToken\"><tt:Name>AudioEncoderConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding><tt:Bitrate>%%audio_bitrate%%</tt:Bitrate>"
    "<tt:SampleRate>%%audio_samplerate%%</tt:SampleRate>" ONVIF_MULTICAST
    "<tt:SessionTimeout>PT0S</tt:SessionTimeout></tt:AudioEncoderConfiguration>";

const char video_encoder_template[] = ONVIF_VIDEO_ENCODER_FIELDS;

// Has one printf-style slot for fill_slots, unlike the named keys that replace_key fills in other
// templates.
const char stream_uri_template[] =
    "<SOAP-ENV:Body><trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri>"
    "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
    "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse></SOAP-ENV:Body>";

const char audio_encoder_options_body[] =
    "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options>"
    "<tt:Encoding>G711</tt:Encoding><tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList>"
    "<tt:SampleRateList><tt:Items>8</tt:Items></tt:SampleRateList></tt:Options></trt:Options>"
    "</trt:GetAudioEncoderConfigurationOptionsResponse></SOAP-ENV:Body>";

// Fixed limits, not read from the stream records. The constants in ONVIF_VIDEO_ENCODER_FIELDS have
// to stay inside them: quality 5 is the top of 1 to 5, a GovLength of 30 lies within 1 to 300, and
// Baseline is one of the two profiles listed.
const char video_encoder_options_body[] =
    "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>"
    "<tt:QualityRange><tt:Min>1</tt:Min><tt:Max>5</tt:Max></tt:QualityRange><tt:H264>"
    "<tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>"
    "<tt:ResolutionsAvailable><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable>"
    "<tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>300</tt:Max></tt:GovLengthRange>"
    "<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>"
    "<tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max></tt:EncodingIntervalRange>"
    "<tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported>"
    "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264></trt:Options>"
    "</trt:GetVideoEncoderConfigurationOptionsResponse></SOAP-ENV:Body>";

const char audio_encoder_configurations_body[] =
    "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationsResponse><trt:Configurations" ONVIF_AUDIO_ENCODER_CONSTANT
    "</trt:Configurations></trt:GetAudioEncoderConfigurationsResponse></SOAP-ENV:Body>";

const char audio_encoder_configuration_body[] =
    "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationResponse><trt:Configuration" ONVIF_AUDIO_ENCODER_CONSTANT
    "</trt:Configuration></trt:GetAudioEncoderConfigurationResponse></SOAP-ENV:Body>";

// Token and name repeat what profile_template says about the audio source, so that a client can
// match a profile to this entry; a change belongs in both places.
const char audio_source_configurations_body[] =
    "<SOAP-ENV:Body><trt:GetAudioSourceConfigurationsResponse><trt:Configurations token=\"AudioSourceToken\">"
    "<tt:Name>AudioSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken>"
    "</trt:Configurations></trt:GetAudioSourceConfigurationsResponse></SOAP-ENV:Body>";

#define ONVIF_VIDEO_SOURCE_FIELDS                                                                          \
    " token=\"VideoSourceToken\"><tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount>"        \
    "<tt:SourceToken>VideoSourceToken</tt:SourceToken>"                                                    \
    "<tt:Bounds x=\"0\" y=\"0\" width=\"%%video_width%%\" height=\"%%video_height%%\"></tt:Bounds>"

const char video_source_configurations_template[] =
    "<SOAP-ENV:Body><trt:GetVideoSourceConfigurationsResponse><trt:Configurations" ONVIF_VIDEO_SOURCE_FIELDS
    "</trt:Configurations></trt:GetVideoSourceConfigurationsResponse></SOAP-ENV:Body>";

const char video_source_configuration_template[] =
    "<SOAP-ENV:Body><trt:GetVideoSourceConfigurationResponse><trt:Configuration" ONVIF_VIDEO_SOURCE_FIELDS
    "</trt:Configuration></trt:GetVideoSourceConfigurationResponse></SOAP-ENV:Body>";

const char video_sources_template[] =
    "<SOAP-ENV:Body><trt:GetVideoSourcesResponse><trt:VideoSources token=\"VideoSourceToken\">"
    "<tt:Framerate>%%video_fps%%</tt:Framerate><tt:Resolution><tt:Width>%%video_width%%</tt:Width>"
    "<tt:Height>%%video_height%%</tt:Height></tt:Resolution><tt:Imaging>"
    "<tt:Brightness>50</tt:Brightness><tt:ColorSaturation>50</tt:ColorSaturation><tt:Contrast>50</tt:Contrast>"
    "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level></tt:BacklightCompensation>"
    "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Priority>LowNoise</tt:Priority>"
    "<tt:Window bottom=\"0\" top=\"0\" right=\"0\" left=\"0\"></tt:Window>"
    "<tt:MinExposureTime>10</tt:MinExposureTime><tt:MaxExposureTime>40000</tt:MaxExposureTime>"
    "<tt:MinGain>0</tt:MinGain><tt:MaxGain>100</tt:MaxGain><tt:MinIris>0</tt:MinIris><tt:MaxIris>0</tt:MaxIris>"
    "<tt:ExposureTime>40000</tt:ExposureTime><tt:Gain>100</tt:Gain><tt:Iris>0</tt:Iris></tt:Exposure>"
    "<tt:IrCutFilter>AUTO</tt:IrCutFilter><tt:Sharpness>50</tt:Sharpness>"
    "<tt:WideDynamicRange><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level></tt:WideDynamicRange>"
    "<tt:WhiteBalance><tt:Mode>AUTO</tt:Mode><tt:CrGain>0</tt:CrGain><tt:CbGain>0</tt:CbGain></tt:WhiteBalance>"
    "</tt:Imaging></trt:VideoSources></trt:GetVideoSourcesResponse></SOAP-ENV:Body>";

// The argument must be a string literal, since it is joined to its neighbours at compile time: "X"
// yields an X element with limits 0 and 255.
#define ONVIF_COLOR_RANGE(axis) \
    "<tt:" axis "><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></tt:" axis ">"

const char osd_options_body[] =
    "<SOAP-ENV:Body><trt:GetOSDOptionsResponse><trt:OSDOptions>"
    "<tt:MaximumNumberOfOSDs Total=\"10\" Image=\"4\" PlainText=\"5\" Date=\"1\" Time=\"1\" DateAndTime=\"1\">"
    "</tt:MaximumNumberOfOSDs><tt:Type>Text</tt:Type>"
    "<tt:PositionOption>UpperLeft</tt:PositionOption><tt:PositionOption>LowerLeft</tt:PositionOption>"
    "<tt:PositionOption>Custom</tt:PositionOption><tt:TextOption>"
    "<tt:Type>Plain</tt:Type><tt:Type>Date</tt:Type><tt:Type>Time</tt:Type><tt:Type>DateAndTime</tt:Type>"
    "<tt:FontSizeRange><tt:Min>8</tt:Min><tt:Max>72</tt:Max></tt:FontSizeRange>"
    "<tt:DateFormat>MM/dd/yyyy</tt:DateFormat><tt:DateFormat>dd/MM/yyyy</tt:DateFormat>"
    "<tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:DateFormat>yyyy-MM-dd</tt:DateFormat>"
    "<tt:TimeFormat>hh:mm:ss tt</tt:TimeFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat>"
    "<tt:FontColor><tt:Color><tt:ColorspaceRange>" ONVIF_COLOR_RANGE("X") ONVIF_COLOR_RANGE("Y")
        ONVIF_COLOR_RANGE("Z") "<tt:Colorspace>" ONVIF_YCBCR "</tt:Colorspace></tt:ColorspaceRange></tt:Color>"
    "</tt:FontColor></tt:TextOption></trt:OSDOptions></trt:GetOSDOptionsResponse></SOAP-ENV:Body>";

#define ONVIF_FONT_COLOR                                                                            \
    "<tt:FontSize>32</tt:FontSize><tt:FontColor><tt:Color X=\"0.000000\" Y=\"0.000000\" Z=\"0.000000\"" \
    " Colorspace=\"" ONVIF_YCBCR "\"></tt:Color></tt:FontColor>"

// Two texts are listed whatever the configuration holds: 101 is the date and time, 100 the stored
// channel name. Only 100 has a key to fill, and onvif_set_osd searches requests for that token by
// its full text, so renaming it here means renaming it there.
const char osds_template[] =
    "<SOAP-ENV:Body><trt:GetOSDsResponse>"
    "<trt:OSDs token=\"OsdToken_101\"><tt:VideoSourceConfigurationToken>VideoSourceToken"
    "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type>"
    "<tt:Position><tt:Type>Custom</tt:Type><tt:Pos x=\"-1.000000\" y=\"0.888889\"></tt:Pos></tt:Position>"
    "<tt:TextString><tt:Type>DateAndTime</tt:Type><tt:DateFormat>yyyy/MM/dd</tt:DateFormat>"
    "<tt:TimeFormat>HH:mm:ss</tt:TimeFormat>" ONVIF_FONT_COLOR
    "<tt:Extension><tt:ChannelName>false</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs>"
    "<trt:OSDs token=\"OsdToken_100\"><tt:VideoSourceConfigurationToken>VideoSourceToken"
    "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type>"
    "<tt:Position><tt:Type>Custom</tt:Type><tt:Pos x=\"0.818182\" y=\"0.888889\"></tt:Pos></tt:Position>"
    "<tt:TextString><tt:Type>Plain</tt:Type>" ONVIF_FONT_COLOR
    "<tt:PlainText>%%channel_name%%</tt:PlainText>"
    "<tt:Extension><tt:ChannelName>true</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs>"
    "</trt:GetOSDsResponse></SOAP-ENV:Body>";

const char set_osd_body[] = "<SOAP-ENV:Body><trt:SetOSDResponse></trt:SetOSDResponse></SOAP-ENV:Body>";

// The profile's audio: 8000 Hz for G.711 at 8 kHz, else the stream's rate
// (8000 when unset); eight bits a sample.
int64_t profile_sample_rate(int s) {
    stream_config& c = config_stream(s);
    // This flag wins over the configured rate: with it set, a stream configured for 48000 still
    // reports 8000.
    if (c.rtsp_g711_8k) return 8000;
    // Read once, so the test for zero and the value returned use the same reading.
    uint32_t rate = c.aenc_samplerate;
    return rate ? rate : 8000;
}

std::string profile_body(int s) {
    stream_config& c = config_stream(s);
    std::string t = profile_template;
    replace_key(t, "%%video_width%%", static_cast<int64_t>(c.venc_width.load()));
    replace_key(t, "%%video_height%%", static_cast<int64_t>(c.venc_height.load()));
    replace_key(t, "%%video_framerate%%", static_cast<int64_t>(c.venc_framerate.load()));
    replace_key(t, "%%audio_samplerate%%", profile_sample_rate(s));
    // Bits per second at eight bits a sample: 8000 Hz gives 64000, 48000 Hz gives 384000.
    replace_key(t, "%%audio_bitrate%%", profile_sample_rate(s) * 8);
    replace_key(t, "%%index%%", s);
    return t;
}

std::string video_encoder_fields(int s) {
    stream_config& c = config_stream(s);
    std::string t = video_encoder_template;
    replace_key(t, "%%video_width%%", static_cast<int64_t>(c.venc_width.load()));
    replace_key(t, "%%video_height%%", static_cast<int64_t>(c.venc_height.load()));
    replace_key(t, "%%video_framerate%%", static_cast<int64_t>(c.venc_framerate.load()));
    replace_key(t, "%%index%%", s);
    return t;
}

// Works on its own copy of the template, so the constant stays unchanged between requests. The
// values describe the captured input, not an encoder, and so do not depend on a stream index.
std::string capture_filled(const char* tmpl) {
    group_config& g = config_group();
    std::string t = tmpl;
    replace_key(t, "%%video_width%%", static_cast<int64_t>(g.vi_hdmi_cap_width.load()));
    replace_key(t, "%%video_height%%", static_cast<int64_t>(g.vi_hdmi_cap_height.load()));
    replace_key(t, "%%video_fps%%", static_cast<int64_t>(g.vi_hdmi_cap_framerate.load()));
    return t;
}

void no_profile_fault(std::string& out) {
    onvif_invalid_arg_fault(out, "ter:NoProfile", "The requested profile does not exist");
}

// Logs the refusal before the fault is written. It returns nothing, so onvif_set_osd can report
// and leave in one return statement.
void osd_fault(std::string& out, const char* reason) {
    puts("onvif: SetOSD refused");
    onvif_invalid_arg_fault(out, "", reason);
}

}  // namespace

bool onvif_has_profile(int s) { return config_stream(s).venc_enable && config_stream(s).rtsp_enable; }

// Streams that are off are left out, so the list may hold two, one or no profiles; an empty list
// is still a normal reply, not a fault. The token keeps the stream's own index: with stream 0 off,
// the only possible entry is VuskProfile1.
void onvif_get_profiles(std::string& out) {
    std::string body = "<SOAP-ENV:Body><trt:GetProfilesResponse>";
    for (int s = 0; s < 2; ++s)
        if (onvif_has_profile(s))
            body += "<trt:Profiles fixed=\"true\" token=\"VuskProfile" + std::to_string(s) + "\">" + profile_body(s) +
                    "</trt:Profiles>";
    body += "</trt:GetProfilesResponse></SOAP-ENV:Body>";
    answer(out, body);
}

void onvif_get_profile(std::string& out, const std::string& body) {
    // The prefix must match the one onvif_get_profiles writes into its tokens, because the stream
    // index is read back from the request text. A negative result means that no stream could be
    // picked.
    int s = onvif_stream_index(body, "VuskProfile");
    if (s < 0) {
        no_profile_fault(out);
        return;
    }
    std::string reply = "<SOAP-ENV:Body><trt:GetProfileResponse>";
    // A valid index of a stream that is off gives a reply with no profile in it, while a negative
    // index gets the fault above.
    if (onvif_has_profile(s))
        reply += "<trt:Profile fixed=\"true\" token=\"VuskProfile" + std::to_string(s) + "\">" + profile_body(s) +
                 "</trt:Profile>";
    reply += "</trt:GetProfileResponse></SOAP-ENV:Body>";
    answer(out, reply);
}

void onvif_get_stream_uri(std::string& out, const std::string& body, const std::string& address) {
    int s = onvif_stream_index(body, "VuskProfile");
    if (s < 0) {
        no_profile_fault(out);
        return;
    }
    stream_config& c = config_stream(s);
    // Only the RTSP switch is tested here, not the encoder's; with it off the address is empty.
    // The stored path is joined directly to the device address, so it has to bring its own
    // separator: a stored /live follows the address as it is.
    std::string uri = c.rtsp_enable ? "rtsp://" + address + c.rtsp_uri.get() : "";
    // The path is configuration text; escaping keeps a character such as & from breaking the XML.
    answer(out, fill_slots(stream_uri_template, {xml_escape(uri)}));
}

void onvif_get_audio_encoder_configuration_options(std::string& out) { answer(out, audio_encoder_options_body); }

void onvif_get_video_encoder_configuration_options(std::string& out) { answer(out, video_encoder_options_body); }

void onvif_get_audio_encoder_configurations(std::string& out) { answer(out, audio_encoder_configurations_body); }

void onvif_get_video_encoder_configurations(std::string& out) {
    std::string body = "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationsResponse>";
    for (int s = 0; s < 2; ++s)
        if (onvif_has_profile(s))
            body += "<trt:Configurations token=\"VuskVEncoderToken" + std::to_string(s) + "\">" +
                    video_encoder_fields(s) + "</trt:Configurations>";
    body += "</trt:GetVideoEncoderConfigurationsResponse></SOAP-ENV:Body>";
    answer(out, body);
}

void onvif_get_audio_encoder_configuration(std::string& out) { answer(out, audio_encoder_configuration_body); }

void onvif_get_video_encoder_configuration(std::string& out, const std::string& body) {
    int s = onvif_stream_index(body, "VuskVEncoderToken");
    if (s < 0) {
        onvif_invalid_arg_fault(out, "ter:NoConfig", "The requested configuration does not exist");
        return;
    }
    // onvif_has_profile is not consulted: a valid index is answered from its record even when the
    // list reply leaves that stream out.
    answer(out, "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationResponse>"
                "<trt:Configuration token=\"VuskVEncoderToken" + std::to_string(s) + "\">" + video_encoder_fields(s) +
                    "</trt:Configuration></trt:GetVideoEncoderConfigurationResponse></SOAP-ENV:Body>");
}

void onvif_get_audio_source_configurations(std::string& out) { answer(out, audio_source_configurations_body); }

void onvif_get_video_source_configurations(std::string& out) {
    answer(out, capture_filled(video_source_configurations_template));
}

void onvif_get_video_source_configuration(std::string& out) {
    answer(out, capture_filled(video_source_configuration_template));
}

void onvif_get_video_sources(std::string& out) { answer(out, capture_filled(video_sources_template)); }

void onvif_get_osd_options(std::string& out) { answer(out, osd_options_body); }

void onvif_get_osds(std::string& out) {
    std::string body = osds_template;
    // The stored text is plain, since onvif_set_osd decodes it first, so it must be escaped again
    // on the way out; a name like A & B would otherwise make the reply malformed.
    replace_key(body, "%%channel_name%%", xml_escape(config_stream(0).osd[1].txt.get()));
    answer(out, body);
}

// Changes one thing only, the text in entry 1 of stream 0, which onvif_get_osds reports under
// OsdToken_100. Other properties in the request, such as position or font, are not read.
void onvif_set_osd(std::string& out, const std::string& body) {
    // A request that does not mention this token, for instance one for the date and time text,
    // gets the normal reply and changes nothing.
    if (body.find("OsdToken_100") == std::string::npos) {
        answer(out, set_osd_body);
        return;
    }
    xml_element e = find_xml_element(body, 0, "PlainText");
    if (!e.found) {
        answer(out, set_osd_body);
        return;
    }
    std::string text;
    if (!e.closed) return osd_fault(out, "The text has no end tag");
    // Decoding comes before the limit and the comparison, so both work on the plain characters and
    // not on their escaped form. The end offset is used only here, after the check that the
    // element is closed.
    if (!xml_decode_text(body.substr(e.begin, e.end - e.begin), text))
        return osd_fault(out, "The text holds markup or an unknown reference");
    if (!web_text_acceptable(text, web_osd_text_limit))
        return osd_fault(out, "The text is too long or holds control characters");
    cfg_text& stored = config_stream(0).osd[1].txt;
    // An unchanged text skips the save and the restart, so a client that repeats its settings does
    // not interrupt the pipeline.
    if (stored != text) {
        // When the record refuses the text, the function leaves here: nothing is saved and no
        // restart is requested.
        if (!stored.set(text)) return osd_fault(out, "The text is not accepted");
        // The order is store, save, restart: the restart is requested last, when the record
        // already holds the new text.
        config_save();
        request_pipeline_restart();
    }
    answer(out, set_osd_body);
}
