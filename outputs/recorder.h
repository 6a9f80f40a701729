// Recording of the main stream's transport stream to the disk: the entry
// points of the web API, the hot-plug monitor and the frame fan-out.
#pragma once
#include <cstdint>
#include <string>

// Every block of the transport-stream output of both streams; only stream 0
// is kept, and a call without bytes cuts the file.
void record_sink(int stream, const uint8_t* bytes, int length);

// Web API: start (1) or stop (0) recording; mount (1) or unmount (0) the disk.
// Carried out by the recorder thread; both return at once.
void set_record_request(int start);
void set_mount_request(int mount);
// Hot-plug monitor: action 1 inserted, 0 removed; kind 1 USB disk, 0 SD card.
void queue_disk_event(int action, int kind);
// Deletes the recordings on the caller's thread.
int remove_record_files();

// "/tmpbox/disk/" + record_time_name() + ".ts"; prints "begin record <path>".
std::string record_file_path();
