#pragma once

// Starts the audio capture thread unless one is running.
void start_dma_audio_obtainer();
