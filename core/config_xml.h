// XML views of the configuration for the web API: each appends its elements
// (one "<name>value</name>\r\n" per line) to a stream that already holds the
// root's opening tag. They only read the store. The views show settings such
// as pass phrases of the Wi-Fi, 4G and SRT outputs, so they are served only
// to logged-in users; the web login password is never shown.
#pragma once
#include <ostream>

void write_sys_xml(std::ostream& out);
// The one input group whatever `input`.
void write_input_xml(std::ostream& out, unsigned input);
// Stream 0 or 1 (any other index is 0).
void write_output_xml(std::ostream& out, unsigned input, unsigned stream);
// Area 0..2 (any other index is 0) of stream 0 or 1.
void write_osd_xml(std::ostream& out, int input, int stream, int area);
void write_adv_xml(std::ostream& out);
