// stty-like settings of a serial port: "115200 raw", "-parenb cs8", ...
#pragma once

// Applies the words of `settings` to the terminal `fd` at once. A leading
// '-' clears a flag word; unknown words are ignored. 0, or -1 when the
// attributes cannot be read or written.
int apply_tty_settings(int fd, const char* settings);
// The same words applied to an attribute record.
struct termios;
void apply_tty_words(struct termios& attributes, const char* settings);
