/*
 * Keeps the simulated inputs, input switch, converter settings, pending faults and frame counts in
 * one singleton under one mutex. Control text from the environment or the control file passes
 * through apply_all(), which cuts it into lines, to apply(), which checks a line and calls the
 * matching setter or hands it to the disk or device-event simulation. Setters that receivers must
 * react to store under the lock, release it and then call changed(), which runs the listeners and
 * rewrites the state file. The mutex is not recursive, so code that holds it must not call
 * changed() or another method that locks.
 */
#include "platform/sim/sim_inputs.h"

#include <errno.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_uevents.h"
#include "platform/thread_names.h"

namespace {

// Splits at white space, so leading, trailing and repeated blanks vanish. A blank line gives an
// empty list, which apply() and apply_all() take as nothing to do.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

bool to_int(const std::string& s, int& v) {
    char* end = nullptr;
    long x = strtol(s.c_str(), &end, 10);
    // strtol stops at the first character it can't use, so "12x" leaves end at 'x' and is refused.
    // An empty string would leave end at the terminator and pass as 0, hence the separate test. On
    // refusal v keeps its old value.
    if (s.empty() || *end) return false;
    v = static_cast<int>(x);
    return true;
}

}  // namespace

int64_t sim_monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The first call fixes the value for the life of the process; the sim_inputs constructor makes
// that call if nothing did earlier. A first call at 12.7 s gives 12000000000.
int64_t sim_media_epoch_ns() {
    // Whole seconds of the monotonic clock: media seconds start on them.
    static const int64_t epoch = sim_monotonic_ns() / 1000000000 * 1000000000;
    return epoch;
}

// Builds the result in a local, so out keeps its old value when the text is refused. The audio
// rate is not part of the text and comes out as the struct's default.
bool parse_sim_video_format(const std::string& text, sim_video_format& out) {
    int w = 0, h = 0, n = 0;
    char scan = 0;
    // %n is not counted in sscanf's result, so a full match gives 3. For "1920x1080p30" it sets n
    // to 10, which leaves "30" as the rate text.
    if (sscanf(text.c_str(), "%dx%d%c%n", &w, &h, &scan, &n) != 3 || (scan != 'p' && scan != 'i')) return false;
    std::string rate = text.substr(static_cast<size_t>(n));
    if (w < 64 || h < 64 || w > 8192 || h > 4352 || rate.empty()) return false;
    char* end = nullptr;
    double r = strtod(rate.c_str(), &end);
    if (*end || r < 1 || r > 240) return false;
    sim_video_format f;
    f.plugged = true;
    f.width = w;
    f.height = h;
    f.interlaced = scan == 'i';
    // Whole rates keep the denominator 1. The others are scaled to the nearest whole rate and put
    // over 1001: 59.94 * 1.001 = 59.99994 rounds to 60 and gives 60000/1001.
    double whole = std::round(r);
    if (std::fabs(r - whole) < 1e-6) {
        f.rate_num = static_cast<int>(whole);
        f.rate_den = 1;
    } else {
        // 59.94, 29.97, 23.976: the NTSC rates
        f.rate_num = static_cast<int>(std::round(r * 1.001)) * 1000;
        f.rate_den = 1001;
    }
    out = f;
    return true;
}

// Allocated once and never destroyed, so the detached control thread can use its pointer until the
// process ends.
sim_inputs& sim_inputs::instance() {
    static sim_inputs* s = new sim_inputs;
    return *s;
}

// Defaults come first so that the environment's lines change a complete state. No listener can
// exist yet, so changes made here only reach the state file.
sim_inputs::sim_inputs() {
    sim_media_epoch_ns();
    set_defaults();
    if (const char* env = getenv("ENCODERD_SIM_INPUT")) {
        std::string error;
        if (!apply_all(env, &error)) fprintf(stderr, "ENCODERD_SIM_INPUT: %s\n", error.c_str());
    }
}

// Takes the lock itself, so callers must not hold it. Listeners, their ids, the frame counters and
// the running control watch are left alone, which lets reset() work while devices are attached.
void sim_inputs::set_defaults() {
    std::lock_guard<std::mutex> g(lock_);
    sim_video_format hdmi;
    parse_sim_video_format("1920x1080p30", hdmi);
    hdmi.audio_rate = 48000;
    inputs_[0] = hdmi;
    inputs_[1] = sim_video_format{};
    switch_ = 0;
    picture_ = sim_picture::bars;
    fps_[0] = fps_[1] = sim_fps_setting{};
    qbuf_faults_[0] = qbuf_faults_[1] = 0;
    dma_faults_ = 0;
    crc_errors_ = 0;
    for (int& n : receiver_faults_) n = 0;
    sdi_timing_error_ = 0;
    sdi_events_.clear();
}

sim_picture sim_inputs::picture() const {
    std::lock_guard<std::mutex> g(lock_);
    return picture_;
}

void sim_inputs::reset() {
    set_defaults();
    changed();
}

// The format is stored as plugged whatever its own flag says. The inner block ends the lock before
// changed(), which takes it again; the other setters with such a block do the same.
void sim_inputs::plug(sim_input which, const sim_video_format& format) {
    {
        std::lock_guard<std::mutex> g(lock_);
        inputs_[static_cast<int>(which)] = format;
        inputs_[static_cast<int>(which)].plugged = true;
    }
    changed();
}

// Clears only the flag. The size and rates of the last format stay, so format() and chain_rate()
// still report them for an unplugged input.
void sim_inputs::unplug(sim_input which) {
    {
        std::lock_guard<std::mutex> g(lock_);
        inputs_[static_cast<int>(which)].plugged = false;
    }
    changed();
}

sim_video_format sim_inputs::format(sim_input which) const {
    std::lock_guard<std::mutex> g(lock_);
    return inputs_[static_cast<int>(which)];
}

// A bad line does not stop the ones after it. The result is false if at least one failed, and
// error then holds the reason of the last failure.
bool sim_inputs::apply_all(const std::string& text, std::string* error) {
    std::string line;
    bool ok = true;
    // The added ';' ends the last line, which would otherwise stay in the buffer and never be
    // applied.
    for (char c : text + ";") {
        if (c == ';' || c == '\n') {
            if (!words(line).empty() && !apply(line, error)) ok = false;
            line.clear();
        } else {
            line += c;
        }
    }
    return ok;
}

// Tries the command groups by first word and checks the word count before it indexes a word. A
// refused line changes nothing in this object, since the setters are called after all its options
// are checked.
bool sim_inputs::apply(const std::string& line, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why + ": " + line;
        return false;
    };
    std::vector<std::string> w = words(line);
    if (w.empty()) return true;
    if (w[0] == "hdmi" || w[0] == "sdi") {
        sim_input which = w[0] == "hdmi" ? sim_input::hdmi : sim_input::sdi;
        if (w.size() == 2 && w[1] == "unplug") {
            unplug(which);
            return true;
        }
        if (w.size() >= 3 && w[1] == "plug") {
            sim_video_format f;
            if (!parse_sim_video_format(w[2], f)) return fail("bad format");
            f.audio_rate = 48000;
            for (size_t i = 3; i < w.size(); ++i) {
                int v = 0;
                // The prefix "audio=" is 6 characters, so the number starts at index 6. Values
                // outside 8000 to 192000 are refused rather than clamped, and a repeated option
                // overrides the earlier one.
                if (w[i].compare(0, 6, "audio=") == 0 && to_int(w[i].substr(6), v) && v >= 8000 && v <= 192000)
                    f.audio_rate = v;
                else
                    return fail("bad option");
            }
            plug(which, f);
            return true;
        }
        if (which == sim_input::sdi && w.size() == 3 && w[1] == "event") {
            if (w[2] == "underflow") push_sdi_event(0x8000201);
            else if (w[2] == "overflow") push_sdi_event(0x8000202);
            else return fail("bad event");
            return true;
        }
        if (which == sim_input::sdi && w.size() == 3 && w[1] == "crc") {
            int v = 0;
            if (!to_int(w[2], v)) return fail("bad count");
            {
                std::lock_guard<std::mutex> g(lock_);
                // Replaces the counter instead of adding to it, and the changed() below lets
                // listeners read the new value.
                crc_errors_ = v;
            }
            changed();
            return true;
        }
        return fail("bad input command");
    }
    if (w[0] == "picture") {
        if (w.size() != 2 || (w[1] != "busy" && w[1] != "bars")) return fail("bad picture");
        // No changed() here: listeners are not told about the picture, so a reader sees the new
        // choice at its next call to picture().
        std::lock_guard<std::mutex> g(lock_);
        picture_ = w[1] == "busy" ? sim_picture::busy : sim_picture::bars;
        return true;
    }
    if (w[0] == "usb" || w[0] == "sd" || w[0] == "uevent") {
        std::string why;
        if (!sim_uevents::instance().apply(w, &why)) return fail(why);
        return true;
    }
    if (w[0] == "disk") {
        std::string why;
        if (!sim_disks::instance().apply(w, &why)) return fail(why);
        return true;
    }
    if (w[0] == "fault") {
        int a = 0, b = 0;
        if (w.size() == 4 && w[1] == "qbuf" && to_int(w[2], a) && to_int(w[3], b) && (a == 0 || a == 1) && b >= 0) {
            add_qbuf_faults(a, b);
            return true;
        }
        if (w.size() == 3 && w[1] == "dma" && to_int(w[2], a) && a >= 0) {
            add_dma_faults(a);
            return true;
        }
        // The count is the last word and the kind the third. An unknown kind falls out of the
        // loop, matches none of the later forms and ends as "bad fault".
        if (w.size() == 4 && w[1] == "hdmi" && to_int(w[3], a) && a >= 0) {
            const std::pair<const char*, receiver_fault> kinds[] = {{"status", receiver_fault::hdmi_status},
                                                                    {"short", receiver_fault::hdmi_short},
                                                                    {"recv", receiver_fault::hdmi_recv},
                                                                    {"empty", receiver_fault::hdmi_empty}};
            for (const auto& k : kinds)
                if (w[2] == k.first) {
                    set_receiver_fault(k.second, a);
                    return true;
                }
        }
        if (w.size() == 4 && w[1] == "sdi" && w[2] == "dqevent" && to_int(w[3], a) && a >= 0) {
            set_receiver_fault(receiver_fault::sdi_dqevent, a);
            return true;
        }
        // The errno travels with the count, because this is the one receiver fault with a choice
        // of error.
        if (w.size() == 5 && w[1] == "sdi" && w[2] == "timings" && (w[3] == "erange" || w[3] == "eperm") &&
            to_int(w[4], a) && a >= 0) {
            set_receiver_fault(receiver_fault::sdi_timings, a, w[3] == "erange" ? ERANGE : EPERM);
            return true;
        }
        return fail("bad fault");
    }
    return fail("unknown command");
}

void sim_inputs::set_switch(uint32_t value) {
    {
        std::lock_guard<std::mutex> g(lock_);
        switch_ = value;
    }
    changed();
}

uint32_t sim_inputs::switch_value() const {
    std::lock_guard<std::mutex> g(lock_);
    return switch_;
}

// Chain 1 follows bit 0 of the switch word, while chain 0 needs the exact value 1. So 3 gives HDMI
// on chain 0 and SDI on chain 1. A chain number other than 1 is treated as chain 0.
sim_input sim_inputs::chain_input(int chain) const {
    std::lock_guard<std::mutex> g(lock_);
    // 0: both chains HDMI; 1: both SDI; 3: chain 0 HDMI, chain 1 SDI.
    bool sdi = chain == 1 ? (switch_ & 1) != 0 : switch_ == 1;
    return sdi ? sim_input::sdi : sim_input::hdmi;
}

void sim_inputs::set_fps(int chain, const sim_fps_setting& s) {
    if (chain < 0 || chain > 1) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        fps_[chain] = s;
    }
    changed();
}

// A chain outside 0 and 1 gives an all-zero setting, matching set_fps(), which ignores such a
// chain.
sim_fps_setting sim_inputs::fps(int chain) const {
    std::lock_guard<std::mutex> g(lock_);
    return chain >= 0 && chain <= 1 ? fps_[chain] : sim_fps_setting{};
}

// A positive converter output rate wins over the input's rate. The fraction is not reduced, so
// callers must use both parts.
void sim_inputs::chain_rate(int chain, int& num, int& den) const {
    // chain_input() takes the lock itself, so it has to run before the guard below; the other way
    // round would deadlock.
    sim_input in = chain_input(chain);
    std::lock_guard<std::mutex> g(lock_);
    const sim_fps_setting& f = fps_[chain == 1 ? 1 : 0];
    if (f.output_rate > 0) {
        num = f.output_rate;
        den = 1;
        return;
    }
    const sim_video_format& v = inputs_[static_cast<int>(in)];
    num = v.rate_num;
    // Two fields make one frame, so an interlaced rate is halved through the denominator: 1080i60
    // gives 60/2, and 1080i59.94 gives 60000/2002.
    den = v.interlaced ? v.rate_den * 2 : v.rate_den;
    if (num <= 0 || den <= 0) num = 30, den = 1;
}

// Adds to what is still pending, unlike set_receiver_fault(), which replaces the count.
void sim_inputs::add_qbuf_faults(int chain, int count) {
    std::lock_guard<std::mutex> g(lock_);
    qbuf_faults_[chain == 1 ? 1 : 0] += count;
}

// Test and decrement share one lock, so with several callers each pending fault is still taken
// exactly once.
bool sim_inputs::take_qbuf_fault(int chain) {
    std::lock_guard<std::mutex> g(lock_);
    int& n = qbuf_faults_[chain == 1 ? 1 : 0];
    if (n <= 0) return false;
    --n;
    return true;
}

void sim_inputs::add_dma_faults(int count) {
    std::lock_guard<std::mutex> g(lock_);
    dma_faults_ += count;
}

bool sim_inputs::take_dma_fault() {
    std::lock_guard<std::mutex> g(lock_);
    if (dma_faults_ <= 0) return false;
    --dma_faults_;
    return true;
}

// A count of zero or less ends the fault. Listeners are called even then, so they look at the
// state again. The error is kept only for sdi_timings; for other faults it is ignored.
void sim_inputs::set_receiver_fault(receiver_fault f, int count, int error) {
    {
        std::lock_guard<std::mutex> g(lock_);
        receiver_faults_[static_cast<int>(f)] = count > 0 ? count : 0;
        if (f == receiver_fault::sdi_timings) sdi_timing_error_ = error;
    }
    changed();
}

bool sim_inputs::take_receiver_fault(receiver_fault f) {
    std::lock_guard<std::mutex> g(lock_);
    int& n = receiver_faults_[static_cast<int>(f)];
    if (n <= 0) return false;
    --n;
    return true;
}

int sim_inputs::receiver_faults_left(receiver_fault f) const {
    std::lock_guard<std::mutex> g(lock_);
    return receiver_faults_[static_cast<int>(f)];
}

// The value outlasts the faults it belongs to: it stays until the next timings fault or a reset. A
// caller learns whether to fail from take_receiver_fault(), not from this.
int sim_inputs::sdi_timing_error() const {
    std::lock_guard<std::mutex> g(lock_);
    return sdi_timing_error_;
}

int sim_inputs::sdi_crc_errors() const {
    std::lock_guard<std::mutex> g(lock_);
    return crc_errors_;
}

// Ids start at 1 and go up, so a removed listener's id is not handed out again. The new listener
// is not called for the present state, only for later changes.
int sim_inputs::add_listener(std::function<void()> f) {
    std::lock_guard<std::mutex> g(lock_);
    listeners_.emplace_back(next_listener_, std::move(f));
    return next_listener_++;
}

void sim_inputs::remove_listener(int id) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
        if (it->first == id) {
            listeners_.erase(it);
            return;
        }
}

void sim_inputs::push_sdi_event(uint32_t type) {
    {
        std::lock_guard<std::mutex> g(lock_);
        sdi_events_.push_back(type);
    }
    changed();
}

// Oldest event first. An event goes to one caller only, and type is left as it was when the queue
// is empty.
bool sim_inputs::pop_sdi_event(uint32_t& type) {
    std::lock_guard<std::mutex> g(lock_);
    if (sdi_events_.empty()) return false;
    type = sdi_events_.front();
    sdi_events_.erase(sdi_events_.begin());
    return true;
}

size_t sim_inputs::sdi_events_queued() const {
    std::lock_guard<std::mutex> g(lock_);
    return sdi_events_.size();
}

// Does not write the state file; the new counts appear there with the next publish().
void sim_inputs::count_frame(int chain, bool delivered) {
    std::lock_guard<std::mutex> g(lock_);
    int c = chain == 1 ? 1 : 0;
    (delivered ? delivered_ : dropped_)[c]++;
}

// Works on a copy of the listeners with the lock released, so a listener may call back into this
// object, even to add or remove listeners. The state file is written after they have all returned.
void sim_inputs::changed() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& l : listeners_) calls.push_back(l.second);
    }
    for (auto& f : calls) f();
    publish();
}

void sim_inputs::publish() const {
    const char* dir = getenv("ENCODERD_SIM_STATE");
    if (!dir || !*dir) return;
    std::string path = std::string(dir) + "/media";
    // Readers open "media" while the program runs, so the text is built in a second file and
    // renamed over it; they see the old state or the new one, not a part.
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return;
    {
        // One lock over all the lines makes them show the same moment. The default HDMI line reads
        // "hdmi plugged 1920x1080p30/1 audio 48000".
        std::lock_guard<std::mutex> g(lock_);
        const char* names[2] = {"hdmi", "sdi"};
        for (int i = 0; i < 2; ++i) {
            const sim_video_format& v = inputs_[i];
            fprintf(f, "%s %s %dx%d%c%d/%d audio %d\n", names[i], v.plugged ? "plugged" : "unplugged", v.width,
                    v.height, v.interlaced ? 'i' : 'p', v.rate_num, v.rate_den, v.audio_rate);
        }
        fprintf(f, "switch %u\n", switch_);
        for (int i = 0; i < 2; ++i)
            fprintf(f, "fps%d %d %d %d\n", i, fps_[i].input_rate, fps_[i].output_rate, fps_[i].lines);
        for (int i = 0; i < 2; ++i)
            fprintf(f, "video%d delivered %llu dropped %llu\n", i, static_cast<unsigned long long>(delivered_[i]),
                    static_cast<unsigned long long>(dropped_[i]));
    }
    // Closing flushes the buffered text, so it has to come before the rename.
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

void sim_inputs::start_control_watch() {
    const char* dir = getenv("ENCODERD_SIM_STATE");
    if (!dir || !*dir) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Keeps a second call from starting a second thread. The flag is set only once the
        // directory is known, so a call without it doesn't block a later one.
        if (watching_) return;
        watching_ = true;
    }
    std::string path = std::string(dir) + "/control";
    std::thread([this, path] {
        name_this_thread("sim_control");
        std::string taken = path + ".taken";
        for (;;) {
            // Rename first: a writer that replaces the file is never half read.
            if (rename(path.c_str(), taken.c_str()) == 0) {
                std::string text;
                if (FILE* f = fopen(taken.c_str(), "re")) {
                    char buf[4096];
                    size_t n;
                    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                    fclose(f);
                }
                // The control file is already gone before its lines are applied, so its absence
                // does not tell a writer that they have taken effect.
                unlink(taken.c_str());
                std::string error;
                if (!apply_all(text, &error)) fprintf(stderr, "sim control: %s\n", error.c_str());
            }
            // Sets the reaction time: a new control file is picked up after about 100 ms at most,
            // plus the time its lines take.
            usleep(100 * 1000);
        }
    }).detach();
    publish();
}
