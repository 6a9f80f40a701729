// The paths under which the servers of the appliance publish the streams
// (HTTP, RTSP and the local RTMP server), as the web API accepts them.
#pragma once
#include <string>

class cfg_text;

// Puts a "/" in front of a path without one. False (the text unchanged or
// not stored) for an empty path, "/", a path of the web API or of the
// firmware download, anything under "/onvif/", a "." or ".." segment, a
// character other than letters, digits and "._~/-", or a path longer than
// web_uri_path_limit.
bool normalize_uri(std::string& uri);

// The server a stream path belongs to.
enum class uri_space { http, rtsp, rtmp };

// True when `uri` is already the path of another stream output of the same
// server (either stream), other than the setting `self`: two outputs on
// one path would hide one of them.
bool stream_uri_taken(const std::string& uri, uri_space space, const cfg_text* self);
