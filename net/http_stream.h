// Entry points through which the stream outputs push media to HTTP clients.
#pragma once
#include <cstdint>

void web_push_ts(int stream, const uint8_t* bytes, int length);
void web_push_jpeg(int stream, const uint8_t* bytes, int length);
void web_push_flv(int stream, const uint8_t* bytes, int length, int kind);
void web_push_fmp4(int stream, const uint8_t* bytes, int length, int kind);
void web_push_private(int stream, const uint8_t* bytes, int length);
