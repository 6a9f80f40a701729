// The RTSP server: its TCP service on port 554 and the configured second
// port, the block of four UDP ports that unicast RTP and RTCP leave from, one
// rtsp_user per connection, and the delivery of the stream outputs' packets.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "net/accept_service.h"
#include "net/rtsp_sender.h"
#include "net/tcp_handle.h"
#include "net/udp_batch.h"

class rtsp_user;

class rtsp_manager : public tcp_handle {
public:
    static constexpr int first_udp_block = 20080;
    static constexpr int last_udp_port = 20179;

    rtsp_manager();
    ~rtsp_manager() override;

    void on_tcp_accept(uint32_t conn_id, int local_port) override;
    void on_tcp_close(uint32_t conn_id) override;
    void on_tcp_data(uint32_t conn_id, tuft::shared_buffer& event) override;

    // Starts the TCP service (no second port when port2 is 0 or equals
    // port) and binds the UDP block; -1 when the service cannot listen.
    int bind_rtp_ports(int port, int port2);
    // One packet of a stream's track to every client that plays it: queued
    // for the sending thread (nothing is queued while nobody plays the
    // stream); returns at once.
    void send_rtp(int stream, int track, bool rtcp, const uint8_t* packet, int length);
    // Returns once every packet handed to send_rtp before has been sent.
    void wait_sent();
    uint64_t dropped_packets();

    accept_service& tcp() { return service_; }
    int udp_base() const { return udp_base_; }
    size_t user_count();
    std::shared_ptr<rtsp_user> find_user(uint32_t conn_id);

private:
    void bind_udp_block();
    // The sending thread's work: one batch of queued packets.
    void deliver(const std::vector<rtsp_queued_packet>& batch);
    void deliver_one(const rtsp_queued_packet& packet);

    int udp_[4] = {-1, -1, -1, -1};  // video RTP, video RTCP, audio RTP, audio RTCP
    int udp_base_ = -1;
    std::unordered_map<uint32_t, std::shared_ptr<rtsp_user>> users_;
    std::recursive_mutex users_mutex_;
    // Per half of the clients (by connection id) and socket of the block;
    // the two halves leave from two threads at once. Sending side only.
    udp_batch udp_batches_[2][4];
    // Last member, so it is destroyed first: its event thread may still
    // deliver close events while it ends.
    accept_service service_;
    // Declared after the service and sockets it uses; stopped first by the
    // destructor.
    std::unique_ptr<rtsp_sender> sender_;
};

// Creates the server on 554 and rtsp_port once; calls `cannot_listen` (the
// program reboots the appliance) when it cannot listen.
int start_rtsp_manager(void (*cannot_listen)());
// As start_rtsp_manager on the given ports (0: any free port); -1 on failure.
int start_rtsp_manager_on(int port, int port2);
void stop_rtsp_manager();
// Null before start_rtsp_manager.
rtsp_manager* the_rtsp_manager();
void rtsp_close_all();
size_t rtsp_user_count();
