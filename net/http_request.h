// Reading HTTP requests out of a connection's received bytes: completeness,
// the request line and parameters, header values, and the small text helpers
// of the HTTP layer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/request_params.h"

// Whether `buffer` holds a complete request. Fills the header length (just
// behind the first blank line), and for requests other than GET the content
// length, content type, boundary and the upload session id (query "id").
bool request_complete(const std::string& buffer, uint64_t& header_length,
                      uint64_t& content_length, std::string& content_type,
                      std::string& boundary, std::string& upload_id);

// Splits one request (its head and body) into method, path and parameters.
// False when no path could be found.
bool parse_request(const std::string& request, std::string& method, std::string& path,
                   request_params& params);
// The request target of the request line ("" when there is none).
std::string request_target(const std::string& request);
// "METHOD SP target SP HTTP/1.x CR LF" at the front of `request`, with a
// target free of blanks, control bytes and DEL.
bool split_request_line(const std::string& request, std::string& method, std::string& target);
// 0 for a request head the server can read, else the status of its refusal
// (the connection is closed after it): 400 for a bad request line, a bare LF
// line end or a malformed or conflicting Content-Length, 411 for any
// Transfer-Encoding.
int head_fault(const std::string& head);
bool has_bare_line_feed(const std::string& text);
// Every value of a header in the head, the name compared without case and
// the value trimmed of blanks; false when there is none.
bool get_header_values(const std::string& head, const std::string& name, std::vector<std::string>& values);

// The value of the first header line of that name (compared without case),
// one blank after the colon skipped; never the request line.
bool get_header(const std::string& request, const std::string& name, std::string& value);
std::string get_authorization(const std::string& request);
bool get_content_length(const std::string& request, uint64_t& length);
bool get_content_type(const std::string& request, std::string& type, std::string& boundary);
bool is_edge_browser(const std::string& request);
bool is_basic_auth(const std::string& value);
bool body_after_headers(std::string& text);

// Decodes in place ("+" is a space, "%hh" a byte) and NUL-terminates;
// returns the new count.
int url_decode(char* text, int count);
std::string url_decode(const std::string& text);
// Letters, digits, '-', '.', '_' stay; space becomes '+'; the rest "%HH".
// The caller frees the result with free().
char* url_encode(const char* text, int count, int* length);

bool ends_with(const std::string& text, const std::string& suffix);
bool is_safe_path(const std::string& path, const std::string& part);
bool parse_url(const std::string& url, std::string& host, std::string& port, std::string& path);
bool file_crc16(const std::string& file_name, std::string& text);

// Erases every "../" until none is left.
std::string clean_path(std::string path);
// The URL with the values of password, key and PSK parameters masked, for
// the request lines the server prints.
std::string mask_secrets(const std::string& url);
