#pragma once

void open_audio_encoders();
void reset_audio_encoders();
