/*
 * Captures audio on one thread that repeats DMA transfers and sorts their samples by source into
 * the frame queue. Each round issues the ioctl, checks the status word, copies the data out of the
 * shared mapping and splits it. A transfer error ends the thread, which closes the device itself;
 * a later start joins the ended thread and runs a new one. Starting and stopping meet under the
 * lock, while the thread reports its state through atomics.
 */
#include "media/audio_capture.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>

#include "core/runtime_stats.h"
#include "core/thread_registry.h"
#include "platform/device_io.h"

namespace {

const char* const proxy_device = "/dev/dma_proxy_rx";
constexpr size_t proxy_map_bytes = 0x300008;
// These count 32-bit words, not bytes: 0xC0000 * 4 = 0x300000, so status and length are the last
// two words of the 0x300008-byte mapping.
constexpr size_t status_word = 0xC0000;
constexpr size_t length_word = 0xC0001;

}  // namespace

void print_sched_policy(int policy, int priority) {
    switch (policy) {
        case SCHED_OTHER: printf("SCHED_OTHER, %d\n", priority); break;
        case SCHED_FIFO: printf("SCHED_FIFO, %d\n", priority); break;
        case SCHED_RR: printf("SCHED_RR, %d\n", priority); break;
        default: printf("UNKNOWN, %d\n", priority); break;
    }
}

// Each source owns a stretch of audio_transfer_pairs words in `scratch`, source 3 starting at word
// 3 * 1024 = 3072, so a transfer that is all one source still fits. `pairs` must not exceed
// audio_transfer_pairs. Order within a source is kept.
void split_audio_transfer(const uint32_t* words, size_t pairs, uint32_t* scratch, frame_queue& queue) {
    uint32_t counts[audio_sources] = {};
    for (size_t i = 0; i < pairs; ++i) {
        uint32_t sample = words[2 * i];
        uint32_t source = words[2 * i + 1];
        if (source >= audio_sources) {
            printf("Error, audio buffer index = %u\n", source);
            continue;
        }
        scratch[source * audio_transfer_pairs + counts[source]++] = sample;
    }
    for (int s = 0; s < audio_sources; ++s)
        if (counts[s]) queue.push_audio_frame(s, scratch + s * audio_transfer_pairs, counts[s] * 4);
}

dma_audio_obtainer::dma_audio_obtainer(frame_queue& queue)
    : queue_(queue), samples_(new uint32_t[audio_sources * audio_transfer_pairs]) {
    // What the thread uses must outlive this object at exit: made first, so
    // destroyed after it.
    devices();
    stats();
    thread_registry::instance();
}

dma_audio_obtainer::~dma_audio_obtainer() {
    quit_.store(true);
    std::shared_ptr<std::thread> t;
    {
        std::lock_guard<std::mutex> g(lock_);
        t = thread_;
        thread_.reset();
    }
    // The join comes before the device is closed, as the thread reads the mapping. It waits for an
    // ioctl in progress, since `quit_` is looked at between transfers.
    if (t && t->joinable()) t->join();
    close_device();
}

dma_audio_obtainer& dma_audio_obtainer::instance() {
    static dma_audio_obtainer obtainer;
    return obtainer;
}

void dma_audio_obtainer::start() {
    std::lock_guard<std::mutex> g(lock_);
    if (active_.load()) return;
    // The media clock depends on this thread: one that ended on a device
    // error is started again.
    if (thread_ && thread_->joinable()) thread_->join();
    running_.store(true);
    // Set before the thread exists, so a second start right after this one sees it as running.
    // Joining under the lock above cannot deadlock with run(), which does not take `lock_`.
    active_.store(true);
    ++starts_;
    thread_ = std::make_shared<std::thread>([this] { run(); });
}

bool dma_audio_obtainer::open_device() {
    fd_ = devices().open(proxy_device, O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        printf("Unable to open DMA proxy device file");
        fd_ = -1;
        return false;
    }
    void* m = devices().mmap(nullptr, proxy_map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
        puts("Failed to mmap");
        map_ = nullptr;
        return false;
    }
    map_ = static_cast<volatile uint32_t*>(m);
    return true;
}

// Also clears up after an open that got the descriptor but not the mapping. Resetting both members
// lets the destructor call it again after the thread has done so.
void dma_audio_obtainer::close_device() {
    if (map_) devices().munmap(const_cast<uint32_t*>(map_), proxy_map_bytes);
    map_ = nullptr;
    if (fd_ >= 0) devices().close(fd_);
    fd_ = -1;
}

void dma_audio_obtainer::run() {
    set_thread_name("alsa_audio_obtainer");
    int policy = sched_getscheduler(0);
    struct sched_param param;
    if (policy >= 0 && sched_getparam(0, &param) == 0) {
        puts("Begin:");
        print_sched_policy(policy, param.sched_priority);
    }
    if (!open_device()) {
        puts("m_audio_input.open() failed");
    } else {
        map_[length_word] = audio_transfer_bytes;
        uint32_t words[audio_transfer_bytes / 4];
        while (running_.load() && !quit_.load()) {
            uint32_t request = 0;
            devices().ioctl(fd_, 0, &request);
            uint32_t status = map_[status_word];
            if (status != 0) {
                printf("Proxy rx transfer error %d\n", static_cast<int>(status));
                break;
            }
            for (size_t i = 0; i < audio_transfer_bytes / 4; ++i) words[i] = map_[i];
            split_audio_transfer(words, audio_transfer_pairs, samples_.get(), queue_);
        }
    }
    // A later start opens the device afresh.
    close_device();
    unregister_thread(false);
    // Cleared last, so a start that sees false finds the old device already closed.
    active_.store(false);
}

void start_dma_audio_obtainer() { dma_audio_obtainer::instance().start(); }
