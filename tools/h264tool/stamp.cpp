/*
 * Splits an Annex B file into pictures and passes each one through the time code SEI inserter.
 * Units from next_unit are classified and collected in one buffer until a unit shows that a new
 * picture begins. The buffer then goes to the output, stamped or, if the inserter refuses, as
 * collected. A time given on the command line replaces the clock for the run, so the clock is set
 * before the first picture and reset after the last.
 */
#include "tools/h264tool/stamp.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "core/buffer.h"
#include "h264bs/nal_unit.h"
#include "h264bs/timecode_sei.h"
#include "tools/h264tool/file_io.h"
#include "tools/h264tool/unit_ops.h"

namespace {

// fixed_clock takes no arguments, so the parsed time reaches it through this variable.
time_t fixed_time = 0;
time_t fixed_clock() { return fixed_time; }

// "HH:MM:SS" as that local time of the current day.
bool parse_time(const char* text, time_t* out) {
    int h = 0, m = 0, s = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "12:30:15" converts 3 fields, "12:30:15x" converts 4 and
    // is refused.
    if (sscanf(text, "%d:%d:%d%c", &h, &m, &s, &extra) != 3) return false;
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    const time_t now = time(nullptr);
    struct tm lt;
    if (!localtime_r(&now, &lt)) return false;
    lt.tm_hour = h;
    lt.tm_min = m;
    lt.tm_sec = s;
    // Lets mktime work out daylight saving for the new hour, which may differ from that of the
    // current time.
    lt.tm_isdst = -1;
    *out = mktime(&lt);
    return *out != static_cast<time_t>(-1);
}

struct unit_kind {
    bool slice = false;
    bool starts_picture = false;  // a slice that begins a picture
    bool separator = false;       // delimiter, parameter set or SEI
    bool idr = false;
};

unit_kind classify(int codec, const uint8_t* u, int size) {
    unit_kind k;
    if (size < 1) return k;
    if (codec == 265) {
        if (size < 2) return k;
        // The H.265 type is the six bits below the top bit of the first byte: 0x26 gives 19, an
        // IDR slice, and 0x40 gives 32, a parameter set.
        const int type = (u[0] >> 1) & 0x3F;
        k.slice = type <= 31;
        // The H.265 header is two bytes long, so the first-slice flag is the top bit of the third.
        k.starts_picture = k.slice && size > 2 && (u[2] & 0x80);
        // Suffix SEI (40) is left out because it follows the slices of its own picture.
        k.separator = type == 35 || type == 32 || type == 33 || type == 34 || type == 39;
        k.idr = type == 19 || type == 20;
    } else {
        const int type = u[0] & 0x1F;
        k.slice = type == 1 || type == 5;
        // Exp-Golomb codes 0 as a single 1 bit, so testing the top bit is enough.
        k.starts_picture = k.slice && size > 1 && (u[1] & 0x80);  // first_mb_in_slice 0
        k.separator = type == 9 || type == 7 || type == 8 || type == 6;
        k.idr = type == 5;
    }
    return k;
}

int usage() {
    fprintf(stderr, "usage: h264tool stamp [--codec 96|265] [--channel 0|1] [--time HH:MM:SS] IN OUT\n");
    return 2;
}

}  // namespace

int stamp_command(int argc, char** argv) {
    int codec = 96, channel = 0;
    bool fixed = false;
    int i = 2;
    // Options come in pairs and end at the first argument without "--"; exactly two paths must
    // then remain.
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--codec" && (val == "96" || val == "265")) {
            codec = std::stoi(val);
        } else if (opt == "--channel" && (val == "0" || val == "1")) {
            channel = std::stoi(val);
        } else if (opt == "--time" && parse_time(val.c_str(), &fixed_time)) {
            fixed = true;
        } else {
            return usage();
        }
    }
    if (argc - i != 2) return usage();
    const char* in_path = argv[i];
    const char* out_path = argv[i + 1];
    std::vector<uint8_t> data;
    if (!read_whole_file(in_path, data)) {
        fprintf(stderr, "h264tool: cannot read %s\n", in_path);
        return 1;
    }
    set_timecode_clock(fixed ? fixed_clock : nullptr);

    std::vector<uint8_t> out;
    std::vector<uint8_t> picture;
    bool picture_has_slice = false, picture_key = false;
    int pictures = 0, stamped = 0, refused = 0;
    tuft::buffer stamped_picture;
    // Closes the collected picture and resets its flags; does nothing when no unit is waiting.
    auto finish = [&]() {
        if (picture.empty()) return;
        ++pictures;
        const int r = insert_timecode_sei(channel, codec, picture_key ? 1 : 0, picture.data(),
                                          static_cast<int32_t>(picture.size()), &stamped_picture);
        if (r == 0) {
            ++stamped;
            out.insert(out.end(), stamped_picture.data, stamped_picture.data + stamped_picture.length);
        } else {
            ++refused;
            out.insert(out.end(), picture.begin(), picture.end());
        }
        picture.clear();
        picture_has_slice = picture_key = false;
    };
    const int size = static_cast<int>(data.size());
    for (int s = 0, e = 0; next_unit(data.data(), size, e, &s, &e);) {
        const uint8_t* unit = data.data() + s;
        const int len = e - s;
        const unit_kind k = classify(codec, unit, len);
        // Separators ahead of the first slice stay with the picture they precede. In SPS, PPS, IDR
        // slice, second slice, delimiter, only the delimiter closes the picture.
        if (picture_has_slice && (k.separator || k.starts_picture)) finish();
        const uint8_t start[4] = {0, 0, 0, 1};
        // Units arrive without start codes, so each gets a four-byte one, whatever length the
        // input used.
        picture.insert(picture.end(), start, start + 4);
        picture.insert(picture.end(), unit, unit + len);
        picture_has_slice = picture_has_slice || k.slice;
        picture_key = picture_key || k.idr;
    }
    // No later unit closes the last picture.
    finish();
    set_timecode_clock(nullptr);
    if (!write_whole_file(out_path, out)) {
        fprintf(stderr, "h264tool: cannot write %s\n", out_path);
        return 1;
    }
    printf("pictures %d stamped %d refused %d\n", pictures, stamped, refused);
    fflush(stdout);
    return 0;
}
