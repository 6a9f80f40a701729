// Audio capture from the DMA proxy "/dev/dma_proxy_rx": one thread repeats
// transfers of 8192 bytes of {sample word, source} pairs, splits each by
// source (0 SDI, 1 and 2 the board's codecs, 3 HDMI, 4 unnamed) and queues
// every source's block of PCM on the frame queue.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "media/frame_queue.h"

constexpr int audio_sources = 5;
constexpr uint32_t audio_transfer_bytes = 8192;
constexpr size_t audio_transfer_pairs = audio_transfer_bytes / 8;

// Splits one transfer into per-source blocks and queues them, source 0 to 4;
// a pair whose source is above 4 is dropped with a message. `scratch` holds
// audio_sources x audio_transfer_pairs words.
void split_audio_transfer(const uint32_t* words, size_t pairs, uint32_t* scratch, frame_queue& queue);

// Prints the scheduling policy and priority of the capture thread.
void print_sched_policy(int policy, int priority);

class dma_audio_obtainer {
public:
    explicit dma_audio_obtainer(frame_queue& queue = frame_queue::instance());
    // Stops and joins the thread, then unmaps and closes the device.
    ~dma_audio_obtainer();
    dma_audio_obtainer(const dma_audio_obtainer&) = delete;
    dma_audio_obtainer& operator=(const dma_audio_obtainer&) = delete;

    static dma_audio_obtainer& instance();

    // Starts the capture thread unless one is running; a thread that ended on
    // a device error is replaced.
    void start();
    bool thread_running() const { return active_.load(); }
    // Threads started so far.
    int starts() const { return starts_; }

private:
    void run();
    bool open_device();
    void close_device();

    frame_queue& queue_;
    std::mutex lock_;
    std::atomic<bool> running_{false};  // set when a thread is started
    std::atomic<bool> active_{false};   // the thread has not ended
    std::atomic<bool> quit_{false};
    std::shared_ptr<std::thread> thread_;
    int starts_ = 0;
    int fd_ = -1;
    volatile uint32_t* map_ = nullptr;
    std::unique_ptr<uint32_t[]> samples_;
};

// Starts the audio capture thread unless one is running.
void start_dma_audio_obtainer();
