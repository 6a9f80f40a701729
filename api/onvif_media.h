// The ONVIF media service: one video and one audio source feeding a profile
// per output stream whose encoder and RTSP output are on, the streams' RTSP
// addresses, encoder and source descriptions, the OSD texts and the setter
// of the plain OSD text. Each writer appends one envelope to `out`.
#pragma once
#include <string>

void onvif_get_profiles(std::string& out);
void onvif_get_profile(std::string& out, const std::string& body);
void onvif_get_stream_uri(std::string& out, const std::string& body, const std::string& address);
void onvif_get_audio_encoder_configuration_options(std::string& out);
void onvif_get_video_encoder_configuration_options(std::string& out);
void onvif_get_audio_encoder_configurations(std::string& out);
void onvif_get_video_encoder_configurations(std::string& out);
void onvif_get_audio_encoder_configuration(std::string& out);
void onvif_get_video_encoder_configuration(std::string& out, const std::string& body);
void onvif_get_audio_source_configurations(std::string& out);
void onvif_get_video_source_configurations(std::string& out);
void onvif_get_video_source_configuration(std::string& out);
void onvif_get_video_sources(std::string& out);
void onvif_get_osd_options(std::string& out);
void onvif_get_osds(std::string& out);
void onvif_set_osd(std::string& out, const std::string& body);

// Stream s (0 or 1) has a profile: its encoder and its RTSP output are on.
bool onvif_has_profile(int s);
