/*
 * Makes H.264 streams with the ffmpeg tool and checks the library's dump of them against FFmpeg's
 * own header trace. A stream name becomes a file on first request and its path is cached under a
 * lock. That file is then read twice, by trace_units through the trace_headers filter and by
 * dump_units through the library. Both give items whose positions are bits from the NAL header and
 * whose names are FFmpeg's, so the two lists can be walked side by side. The compare functions
 * return a string that is empty on agreement and otherwise tells the first difference.
 */
#include "unit/h264bs/h264_streams.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "h264bs/h264_context.h"
#include "h264bs/nal_unit.h"
#include "unit/h264bs/dump_capture.h"
#include "unit/outputs/test_media.h"
#include "unit/test_tools.h"
#include "tools/h264tool/unit_ops.h"

namespace {

// Built on the first call, so it does not depend on the initialization order of statics in other
// source files.
temp_dir& stream_dir() {
    static temp_dir d;
    return d;
}

// 64 comma-separated values that stay within 16..55: i = 39 gives 55, i = 40 wraps back to 16 and
// i = 63 ends on 39.
std::string cqm8_values() {
    std::string s;
    for (int i = 0; i < 64; ++i) s += (i ? "," : "") + std::to_string(16 + i % 40);
    return s;
}

const char* const small_source = "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 25";
// x264 splits its parameters at ':' and the values of a list at ',': 16 values for the 4x4
// matrices, 64 for the 8x8 ones.
const std::string cqm = "cqm4=16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31:cqm8=" + cqm8_values();

struct stream_recipe {
    const char* name;
    std::string args;  // after "ffmpeg -y", before the output file
};

// The args go unquoted into a shell command, so they must hold nothing the shell would interpret.
// "baseline" and "cbr_hrd" are also the sources of the rewritten streams in h264_stream_path,
// which finds them here by name. The 1080 lines of hd_sar are 67.5 macroblocks, so its SPS has to
// carry cropping.
const std::vector<stream_recipe>& recipes() {
    static const std::vector<stream_recipe> r = {
        {"baseline", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -profile:v baseline"},
        {"high_bframes", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -profile:v high -bf 3"},
        {"hd_sar", "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 4 -vf setsar=7/5 -pix_fmt yuv420p "
                   "-c:v libx264 -preset ultrafast"},
        {"cbr_hrd", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -b:v 400k -maxrate 400k "
                                                "-bufsize 400k -x264-params nal-hrd=cbr:aud=1"},
        {"cbr_filler", "-f lavfi -i color=c=gray:size=320x240:rate=25 -frames:v 25 -pix_fmt yuv420p -c:v libx264 "
                       "-b:v 800k -maxrate 800k -bufsize 800k -x264-params nal-hrd=cbr"},
        {"mbaff", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -flags +ildct+ilme "
                                              "-x264-params interlaced=1"},
        {"fake_interlaced", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -x264-params "
                                                        "fake-interlaced=1"},
        {"cqm_420", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -x264-params " + cqm},
        {"cqm_444", std::string(small_source) + " -pix_fmt yuv444p -c:v libx264 -x264-params " + cqm},
        {"jvt_444", std::string(small_source) + " -pix_fmt yuv444p -c:v libx264 -x264-params cqm=jvt"},
        {"lossless_444", std::string(small_source) + " -pix_fmt yuv444p -c:v libx264 -qp 0"},
        {"high10_intra", std::string(small_source) + " -pix_fmt yuv420p10le -c:v libx264 -x264-params keyint=1"},
        {"high422_10", std::string(small_source) + " -pix_fmt yuv422p10le -c:v libx264 -bf 2"},
        {"cavlc_weightp", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -bf 2 "
                                                      "-x264-params cabac=0:weightp=2"},
        {"high_g5_bf2", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -profile:v high -g 5 -bf 2 "
                                                    "-x264-params weightp=2"},
        {"slices4", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -x264-params slices=4"},
        {"pyramid", std::string(small_source) + " -pix_fmt yuv420p -c:v libx264 -bf 3 "
                                                "-x264-params b-pyramid=normal:ref=4"},
        {"b_444", std::string(small_source) + " -pix_fmt yuv444p -c:v libx264 -bf 2 -x264-params weightp=2"},
    };
    return r;
}

std::mutex streams_lock;
// Stream name to file path, guarded by streams_lock. An empty path records a name that could not
// be made.
std::map<std::string, std::string> made;

// The output path stands in single quotes, so it must not contain one itself. 2>&1 joins ffmpeg's
// messages to the command's output, to be printed when the status is not 0.
bool run_ffmpeg(const std::string& args, const std::string& out) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + out + "' 2>&1";
    int status = 0;
    const std::string text = test_command_output(cmd, &status);
    if (status != 0) fprintf(stderr, "%s\n%s\n", cmd.c_str(), text.c_str());
    return status == 0;
}

// "sps->vui.sar_width" -> "sar_width"; "hrd->cbr_flag[ SchedSelIdx ]" -> "cbr_flag".
std::string bare_name(std::string label) {
    // Indexes go first, since the text in the brackets could itself hold "->" or '.'. A '[' with
    // no closing ']' takes the rest of the label with it.
    for (size_t b; (b = label.find('[')) != std::string::npos;) {
        const size_t e = label.find(']', b);
        label.erase(b, e == std::string::npos ? std::string::npos : e - b + 1);
    }
    while (!label.empty() && label.back() == ' ') label.pop_back();
    // The arrow is cut before the dot: "sps->vui.sar_width" becomes "vui.sar_width", then
    // "sar_width".
    const size_t arrow = label.rfind("->");
    if (arrow != std::string::npos) label = label.substr(arrow + 2);
    const size_t dot = label.rfind('.');
    if (dot != std::string::npos) label = label.substr(dot + 1);
    return label;
}

// Our names where FFmpeg's differ.
std::string trace_name(const std::string& label) {
    // Keys are the dump's bare names, values the names trace_headers prints. A name without an
    // entry is taken to be the same on both sides.
    static const std::map<std::string, std::string> names = {
        {"residual_colour_transform_flag", "separate_colour_plane_flag"},
        {"num_ref_frames", "max_num_ref_frames"},
        {"gaps_in_frame_num_value_allowed_flag", "gaps_in_frame_num_allowed_flag"},
        {"num_reorder_frames", "max_num_reorder_frames"},
        {"pic_order_present_flag", "bottom_field_pic_order_in_frame_present_flag"},
        {"ref_pic_list_reordering_flag_l0", "ref_pic_list_modification_flag_l0"},
        {"ref_pic_list_reordering_flag_l1", "ref_pic_list_modification_flag_l1"},
        {"reordering_of_pic_nums_idc", "modification_of_pic_nums_idc"},
    };
    std::string name = bare_name(label);
    // The PPS holds defaults that a slice header can override, and FFmpeg names the two
    // differently. "active_minus1" has 13 characters, so "num_ref_idx_l0_active_minus1" becomes
    // "num_ref_idx_l0_default_active_minus1". The test needs the full label because bare_name has
    // already dropped "pps->".
    if (label.rfind("pps->num_ref_idx_l", 0) == 0) name.insert(name.size() - 13, "default_");
    auto it = names.find(name);
    return it == names.end() ? name : it->second;
}

}  // namespace

std::string h264_fixture_dir() {
    std::string here = __FILE__;
    if (!here.empty() && here[0] != '/') {
        char exe[4096];
        // readlink writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        // If the link cannot be read, "." has no '/' to cut at and passes both substr calls
        // unchanged, which leaves the path relative to the working directory.
        std::string build = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
        build = build.substr(0, build.rfind('/'));  // build/tests
        build = build.substr(0, build.rfind('/'));  // build
        here = build + "/" + here;
    }
    // Cuts at the last "/unit/": "/x/tests/unit/h264bs/h264_streams.cpp" gives
    // "/x/tests/fixtures/h264bs/".
    return here.substr(0, here.rfind("/unit/")) + "/fixtures/h264bs/";
}

std::string h264_stream_temp(const std::string& name) { return stream_dir().file(name); }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<size_t> start_code_offsets(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> out;
    // Adding 2 to i, instead of subtracting it from the unsigned size, keeps the test right for
    // inputs shorter than 2 bytes. In a 4-byte code the offset is that of the second zero: {0, 0,
    // 0, 1, 9} gives 1.
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) out.push_back(i);
    return out;
}

std::vector<uint8_t> with_empty_unit(const std::vector<uint8_t>& bytes, size_t unit) {
    std::vector<uint8_t> out = bytes;
    const std::vector<size_t> starts = start_code_offsets(bytes);
    // A unit number past the last start code gives the bytes back unchanged.
    if (unit >= starts.size()) return out;
    const uint8_t code[] = {0, 0, 1};
    // Inserting after the existing code leaves no byte between the two: 00 00 01 67 becomes 00 00
    // 01 00 00 01 67.
    out.insert(out.begin() + static_cast<long>(starts[unit] + 3), code, code + 3);
    return out;
}

std::string h264_stream_path(const std::string& name) {
    // Held while ffmpeg runs, so a second thread asking for the same name waits and then finds it
    // in the map instead of writing the same file.
    std::lock_guard<std::mutex> guard(streams_lock);
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::string path;
    const std::string out = stream_dir().file(name + ".h264");
    // Second independent writers: FFmpeg's h264_metadata filter rewriting
    // x264's SPS, or adding SEI messages to a buffering-period SEI unit.
    const std::map<std::string, std::pair<std::string, std::string>> rewrites = {
        {"metadata",
         {"baseline", "video_format=5:video_full_range_flag=1:colour_primaries=9:transfer_characteristics=16:"
                      "matrix_coefficients=9:chroma_sample_loc_type=2:sample_aspect_ratio=300/77:crop_left=16:"
                      "crop_right=32:crop_top=8:crop_bottom=16"}},
        {"sei3",
         {"cbr_hrd", "sei_user_data=086f3693-b7b3-4f2c-9653-21492feee5b8+hello:display_orientation=insert:rotate=90"}},
    };
    auto rewrite = rewrites.find(name);
    if (rewrite != rewrites.end()) {
        std::string base;
        // The source is encoded into an "_in" file of its own. Calling h264_stream_path for it
        // would lock streams_lock again on this thread, which std::mutex does not allow.
        const std::string in = stream_dir().file(name + "_in.h264");
        for (const auto& r : recipes())
            if (rewrite->second.first == r.name && run_ffmpeg(r.args + " -f h264", in)) base = in;
        // The second run copies the coded video, so only the bitstream filter changes it. The path
        // stays empty unless both runs succeed.
        if (!base.empty() &&
            run_ffmpeg("-f h264 -i '" + base + "' -c:v copy -bsf:v h264_metadata=" + rewrite->second.second +
                           " -f h264",
                       out))
            path = out;
    } else {
        for (const auto& r : recipes())
            if (r.name == name && run_ffmpeg(r.args + " -f h264", out)) path = out;
    }
    // Failures and unknown names are stored too, so a missing ffmpeg costs one attempt per stream
    // and not one per test.
    made[name] = path;
    return path;
}

// The filter reports through ffmpeg's log, so stderr goes to a file beside the stream and is
// parsed line by line. The log level is left at its default here, because run_ffmpeg's "error"
// would silence the trace. The .trace file stays for looking into a failure.
std::vector<unit_items> trace_units(const std::string& path) {
    const std::string log = path + ".trace";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -f h264 -i '" + path +
                            "' -c:v copy -bsf:v trace_headers -f null - 2>'" + log + "'";
    test_command_output(cmd);
    std::ifstream f(log);
    std::vector<unit_items> units;
    std::string line;
    bool started = false;
    while (std::getline(f, line)) {
        if (line.rfind("[trace_headers", 0) != 0) continue;
        const size_t close = line.find("] ");
        if (close == std::string::npos) continue;
        const std::string text = line.substr(close + 2);
        // Parameter sets printed before the first packet come from the stream's setup. Counting
        // them would put units in the list that the dump does not see a second time in the file.
        if (text.rfind("Packet:", 0) == 0) started = true;
        if (!started) continue;
        // "<position> <name> <bits> = <value>"
        std::istringstream in(text);
        long pos;
        std::string name, bits, eq;
        int64_t value;
        // "1 nal_ref_idc 11 = 3" gives position 1, bits "11" and value 3. Headings such as a
        // unit's title do not fit the pattern and are passed over.
        if (!(in >> pos >> name >> bits >> eq >> value) || eq != "=") continue;
        // Positions restart with each unit, so this first header bit at 0 marks a new one.
        if (pos == 0 && name == "forbidden_zero_bit") units.emplace_back();
        if (units.empty()) continue;
        if (name == "nal_unit_type") units.back().nal_unit_type = static_cast<int>(value);
        units.back().items.push_back({pos, bare_name(name), value, bits});
    }
    return units;
}

std::vector<unit_items> dump_units(const std::string& path, const std::set<int>& types) {
    const std::vector<uint8_t> data = read_bytes(path);
    std::vector<unit_items> units;
    // One context serves the whole file, since slices can be read only with the parameter sets
    // that came before them.
    h264_context* h = h264_context_new();
    std::ofstream keep(path + ".dump");
    const int size = static_cast<int>(data.size());
    int pos = 0;
    while (pos < size) {
        int s = 0, e = 0;
        // s and e count from pos, not from the start of the file. 0 means no start code is left;
        // the last unit returns -1 and is still dumped.
        if (find_start_code(data.data() + pos, size - pos, &s, &e) == 0) break;
        const uint8_t* unit = data.data() + pos + s;
        const int len = e - s;
        // Moves to the end of this unit, where the search for the next code begins. For 00 00 00
        // 01 67 42 00 00 01 09, s = 4 and e = 6: a unit of 2 bytes, then pos 6.
        pos += e;
        std::string text;
        {
            // The texts are taken while both captures are alive, and the block ends them before
            // anything else is written.
            dump_capture cap;
            stdout_capture out;
            dump_unit(h, unit, len);
            text = cap.text() + out.text();
        }
        keep << text;
        // The type is the low five bits of the header, so 0x67 gives 7. An empty unit has no
        // header to read and gets -1.
        const int type = len > 0 ? unit[0] & 31 : -1;
        // Skipping only after dump_unit lets units of other types still pass through the context
        // and into the .dump file.
        if (!types.count(type)) continue;
        unit_items u;
        u.nal_unit_type = type;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // "B.b: label: value "
            const size_t c1 = line.find(": ");
            // The label is what lies between the first and the last ": ". A line with only one of
            // them is no item.
            const size_t c2 = line.rfind(": ");
            if (c1 == std::string::npos || c2 == c1) continue;
            long byte = 0;
            int bits = 0;
            if (sscanf(line.c_str(), "%ld.%d", &byte, &bits) != 2) continue;
            const std::string label = line.substr(c1 + 2, c2 - c1 - 2);
            // The number after the dot counts the bits left in the byte, so "0.8" is bit 0, "0.7"
            // is bit 1 and "2.5" is 16 + 3 = 19.
            u.items.push_back({8 * byte + 8 - bits, trace_name(label), atoll(line.c_str() + c2 + 2), ""});
        }
        // A unit without any readable item is kept as well, so that unit numbers still line up
        // with the trace.
        units.push_back(u);
    }
    h264_context_free(h);
    return units;
}

std::string compare_with_trace(const std::string& stream, const std::set<int>& types,
                               const std::set<std::string>& allowed_missing) {
    const std::string path = h264_stream_path(stream);
    if (path.empty()) return "stream " + stream + " not made";
    std::vector<unit_items> theirs;
    // The loop keeps the returned vector alive to its end, so units can be moved out of it.
    for (auto& u : trace_units(path))
        if (types.count(u.nal_unit_type)) theirs.push_back(std::move(u));
    const std::vector<unit_items> ours = dump_units(path, types);
    // Without this, a stream that has no unit of these types would pass as two equal empty lists.
    if (theirs.empty()) return "no units in the trace of " + stream;
    if (theirs.size() != ours.size())
        return "units: trace " + std::to_string(theirs.size()) + ", dump " + std::to_string(ours.size());
    for (size_t u = 0; u < ours.size(); ++u) {
        const auto& t = theirs[u].items;
        const auto& o = ours[u].items;
        size_t j = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            // Values are compared as 32 bits, so -1 on one side equals 4294967295 on the other.
            const bool match = j < o.size() && o[j].position == t[i].position && o[j].name == t[i].name &&
                               static_cast<uint32_t>(o[j].value) == static_cast<uint32_t>(t[i].value);
            if (match) {
                ++j;
                continue;
            }
            // Only the trace moves on here; j stays. If the dump does have the item but with
            // another value, that entry stays unmatched and is reported by a later item or by the
            // check after the loop.
            if (allowed_missing.count(t[i].name)) continue;
            std::ostringstream msg;
            msg << stream << " unit " << u << " (type " << ours[u].nal_unit_type << ") item " << i << ": trace "
                << t[i].position << " " << t[i].name << " " << t[i].value;
            if (j < o.size()) msg << ", dump " << o[j].position << " " << o[j].name << " " << o[j].value;
            msg << " (files " << path << ".trace / .dump)";
            return msg.str();
        }
        if (j != o.size())
            return stream + " unit " + std::to_string(u) + ": dump has more items, from " + o[j].name;
    }
    return "";
}

namespace {

// One SEI message in a form that both the trace and the dump can be brought to. Positions are in
// bits from the NAL header.
struct sei_view {
    long type_pos, size_pos;
    int64_t type, size;
    std::map<long, int> bytes;  // byte index in the payload -> value (covered bytes only)
};

std::vector<sei_view> trace_messages(const unit_items& u) {
    std::vector<sei_view> out;
    // i first passes the NAL header, whose fields lie in bits 0 to 7.
    size_t i = 0;
    const auto& it = u.items;
    while (i < it.size() && it[i].position < 8) ++i;
    while (i < it.size()) {
        // Any other name here is not the start of a message, for example the trailing bits, and
        // ends the list.
        if (it[i].name != "ff_byte" && it[i].name != "last_payload_type_byte") break;
        // Type and size are each coded as a run of 0xFF bytes plus a last byte, and the sum is the
        // value: FF 05 is 255 + 5 = 260. type_pos is the first byte of that run.
        sei_view m{it[i].position, 0, 0, 0, {}};
        while (i < it.size() && it[i].name == "ff_byte") m.type += it[i++].value;
        // A message cut off before its size is complete is dropped, as it never reaches push_back.
        if (i == it.size()) break;
        m.type += it[i++].value;
        if (i == it.size()) break;
        m.size_pos = it[i].position;
        while (i < it.size() && it[i].name == "ff_byte") m.size += it[i++].value;
        if (i == it.size()) break;
        m.size += it[i].value;
        // it[i] is the last size byte, 8 bits wide, so the payload starts right after it.
        const long start = it[i].position + 8;
        ++i;
        const long end = start + 8 * m.size;
        // One entry per payload bit: 0, 1, or -1 where no trace item covers it.
        std::vector<int> bit(static_cast<size_t>(8 * m.size), -1);
        for (; i < it.size() && it[i].position < end; ++i)
            for (size_t k = 0; k < it[i].bits.size(); ++k) {
                // An item 3 bits into the payload with bits "101" fills entries 3, 4 and 5. The
                // range check below drops bits that run past the payload's end.
                const long p = it[i].position - start + static_cast<long>(k);
                if (p >= 0 && p < 8 * m.size) bit[static_cast<size_t>(p)] = it[i].bits[k] == '1';
            }
        for (long b = 0; b < m.size; ++b) {
            int v = 0;
            bool whole = true;
            for (int k = 0; k < 8; ++k) {
                const int x = bit[static_cast<size_t>(8 * b + k)];
                if (x < 0) whole = false;
                v = v * 2 + (x > 0);
            }
            // A byte with even one uncovered bit is left out instead of being stored with a
            // guessed 0, so it is not compared.
            if (whole) m.bytes[b] = v;
        }
        out.push_back(m);
    }
    return out;
}

std::vector<sei_view> dump_messages(const unit_items& u) {
    std::vector<sei_view> out;
    for (const auto& item : u.items) {
        // Each payloadType opens a message, and the items after it belong to that message until
        // the next one. Items before the first are skipped.
        if (item.name == "payloadType") out.push_back({item.position, 0, item.value, 0, {}});
        if (out.empty()) continue;
        if (item.name == "payloadSize") {
            out.back().size_pos = item.position;
            out.back().size = item.value;
        }
        // The current count is the next index, so data bytes are numbered 0, 1, 2 in dump order.
        if (item.name == "data") out.back().bytes[static_cast<long>(out.back().bytes.size())] = static_cast<int>(item.value);
    }
    return out;
}

}  // namespace

// Unlike compare_with_trace, this accepts a stream with no SEI units on either side: the result is
// "" and the count 0. A test that needs something compared has to check the count.
std::string compare_sei_with_trace(const std::string& stream, int* messages) {
    const std::string path = h264_stream_path(stream);
    if (path.empty()) return "stream " + stream + " not made";
    std::vector<unit_items> theirs;
    for (auto& u : trace_units(path))
        if (u.nal_unit_type == 6) theirs.push_back(std::move(u));
    const std::vector<unit_items> ours = dump_units(path, {6});
    if (theirs.size() != ours.size())
        return "SEI units: trace " + std::to_string(theirs.size()) + ", dump " + std::to_string(ours.size());
    int count = 0;
    for (size_t u = 0; u < ours.size(); ++u) {
        const auto t = trace_messages(theirs[u]);
        const auto o = dump_messages(ours[u]);
        const std::string where = stream + " SEI unit " + std::to_string(u);
        if (t.size() != o.size()) return where + ": messages " + std::to_string(t.size()) + " / " + std::to_string(o.size());
        for (size_t m = 0; m < t.size(); ++m) {
            if (t[m].type != o[m].type || t[m].size != o[m].size || t[m].type_pos != o[m].type_pos ||
                t[m].size_pos != o[m].size_pos)
                return where + " message " + std::to_string(m) + ": type/size differ";
            // The trace decides what is checked: payload bytes that only the dump has are not an
            // error.
            for (const auto& kv : t[m].bytes) {
                auto it = o[m].bytes.find(kv.first);
                if (it == o[m].bytes.end() || it->second != kv.second)
                    return where + " message " + std::to_string(m) + ": payload byte " + std::to_string(kv.first);
            }
            ++count;
        }
    }
    // Written only on agreement; after an early return the caller's variable is unchanged.
    if (messages) *messages = count;
    return "";
}
