// LEDs and the record button on the board's GPIO lines (sysfs value files),
// and the LED hooks of the network, modem, Wi-Fi and output code, which drive
// no hardware.
#pragma once
#include <string>

// Directory holding the gpioN/value files; "/sys/class/gpio" unless replaced
// (tests point it at a temporary tree).
std::string gpio_root();
void set_gpio_root(const std::string& root);

// LEDs light at level 0; a command runs only when the stored state changes.
// `input` is not used (callers pass 0).
void set_sdi_led(int input, bool on);   // gpio430
void set_hdmi_led(int input, bool on);  // gpio431
void set_record_led(bool on);           // gpio362
// Audio presence has no LED of its own; the state is only kept.
void set_audio_led_state(int input, bool present);
bool audio_led_state();
// 1 while the record button (gpio363, level 0 pressed) is pressed; a value
// file that cannot be read counts as not pressed.
int gpio363_active();

// Hooks: each does nothing and returns its first argument.
const char* network_led_hook(const char* address);
int sap_led_hook(int sap_result);
int internet_led_hook(int state);
int stream_led_hook(int stream, int state);
int modem_led_hook(int state);
int wifi_led_hook(int state);
