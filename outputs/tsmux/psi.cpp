/*
 * Builds the PAT, PMT and SDT with libdvbpsi and turns them into 188-byte transport packets. Each
 * table function fills a libdvbpsi structure on the stack, adds descriptors, has the library
 * generate sections and passes them to sections_out, which puts a pointer_field in front of each
 * section, has cut_packets slice it and frees the section list. The caller's psi_continuity
 * carries the packet counter from one call to the next, so the packets must be sent in the order
 * they were appended. Descriptors longer than 255 bytes are left out whole, because their length
 * field is one byte.
 */
#include "outputs/tsmux/psi.h"

#include <stdio.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
}

namespace {

// Packets of one section block (pointer field included).
void cut_packets(const uint8_t* data, size_t length, psi_continuity& table, std::vector<ts_block*>& out) {
    size_t at = 0;
    bool first = true;
    while (at < length) {
        ts_block* p = block_new(188);
        // Without memory the rest of this section is given up. The counter moves on only for
        // packets that were made, so it stays in step with the output.
        if (!p) return;
        uint8_t* b = p->payload;
        const size_t left = length - at;
        b[0] = 0x47;
        // 0x40 is payload_unit_start: it marks the packet whose payload begins with the
        // pointer_field.
        b[1] = static_cast<uint8_t>((first ? 0x40 : 0) | ((table.pid >> 8) & 0x1f));
        b[2] = static_cast<uint8_t>(table.pid);
        size_t payload, head;
        // A payload of exactly 184 bytes needs no adaptation field. Anything shorter is pushed to
        // the end of the packet by one.
        if (left >= 184) {
            b[3] = static_cast<uint8_t>(0x10 | table.cc);
            payload = 184;
            head = 4;
        } else {
            b[3] = static_cast<uint8_t>(0x30 | table.cc);
            payload = left;
            // Header 4, length byte 1, field and payload must add up to 188. With 20 bytes left,
            // afl is 163 and the payload starts at 168. With 183 left, afl is 0 and the length
            // byte stands alone.
            const size_t afl = 183 - payload;
            b[4] = static_cast<uint8_t>(afl);
            // The flags byte exists only when the field has a length of at least 1. A pending
            // discontinuity therefore waits for the first packet with room for it and is cleared
            // once signalled.
            if (afl >= 1) {
                b[5] = table.discontinuity ? 0x80 : 0x00;
                table.discontinuity = false;
                if (afl > 1) memset(b + 6, 0xff, afl - 1);
            }
            head = 5 + afl;
        }
        memcpy(b + head, data + at, payload);
        at += payload;
        table.cc = (table.cc + 1) & 0x0f;
        first = false;
        out.push_back(p);
    }
}

// Each generated section becomes one block: pointer_field 0 and the section.
void sections_out(dvbpsi_psi_section_t* sections, psi_continuity& table, std::vector<ts_block*>& out) {
    for (dvbpsi_psi_section_t* s = sections; s; s = s->p_next) {
        // i_length does not count the first three bytes of the section, so they are added back.
        // The block has one more byte for the pointer_field.
        const size_t len = 3 + static_cast<size_t>(s->i_length);
        std::vector<uint8_t> block(len + 1);
        block[0] = 0;
        memcpy(block.data() + 1, s->p_data, len);
        cut_packets(block.data(), block.size(), table, out);
    }
    dvbpsi_DeletePSISections(sections);
}

// MPEG-4 descriptor length in the 4-byte expandable form.
void put_size(std::vector<uint8_t>& v, size_t n) {
    // Seven bits go into each byte, and the top bit says that another byte follows. 300 becomes 80
    // 80 82 2c. The fixed width holds sizes below 2^28.
    v.push_back(static_cast<uint8_t>(0x80 | ((n >> 21) & 0x7f)));
    v.push_back(static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7f)));
    v.push_back(static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7f)));
    v.push_back(static_cast<uint8_t>(n & 0x7f));
}

// Initial object descriptor (program descriptor 0x1d): scope 0x11, label 1,
// InitialObjectDescriptor with one ES descriptor per MPEG-4 systems stream.
std::vector<uint8_t> initial_object_descriptor(const std::vector<pmt_stream_entry>& streams) {
    std::vector<uint8_t> body;
    body.push_back(0x00);  // object descriptor id 1 (10 bits), URL 0, inline profiles 0, reserved 0xf
    body.push_back(0x4f);
    const uint8_t profiles[5] = {0xff, 0xff, 0xfe, 0xfe, 0xff};
    body.insert(body.end(), profiles, profiles + 5);
    for (const pmt_stream_entry& s : streams) {
        // Other stream ids are not carried as MPEG-4 systems streams and get no ES descriptor
        // here.
        if (s.stream_id != 0xfa && s.stream_id != 0xfb && s.stream_id != 0xfe) continue;
        int object_type = 0, stream_kind = 0;
        switch (s.stream_type) {
            case 0x10: object_type = 0x20, stream_kind = 0x04; break;  // MPEG-4 visual
            case 0x1b: object_type = 0x21, stream_kind = 0x04; break;  // AVC
            case 0x11:
            case 0x0f: object_type = 0x40, stream_kind = 0x05; break;  // AAC
            case 0x12: object_type = 0x0b, stream_kind = 0x0d; break;  // timed text
            default: printf("Unsupported stream_type => broken IOD\n"); continue;
        }
        std::vector<uint8_t> dcd;  // DecoderConfigDescriptor
        dcd.push_back(static_cast<uint8_t>(object_type));
        // Six bits of stream type, the upstream bit at 0, and the reserved bit at 1. Visual gives
        // 4 << 2 | 1 = 0x11.
        dcd.push_back(static_cast<uint8_t>(stream_kind << 2 | 0x01));
        dcd.insert(dcd.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // buffer, max and average rate
        if (!s.extra.empty()) {
            dcd.push_back(0x05);
            put_size(dcd, s.extra.size());
            dcd.insert(dcd.end(), s.extra.begin(), s.extra.end());
        }
        // The descriptors nest and each length precedes its content, so they are built from the
        // inside out: decoder configuration, then ES descriptor, then body.
        std::vector<uint8_t> es;
        es.push_back(static_cast<uint8_t>(s.es_id >> 8));
        es.push_back(static_cast<uint8_t>(s.es_id));
        es.push_back(0x1f);  // no dependency, URL, OCR; priority 31
        es.push_back(0x04);
        put_size(es, dcd.size());
        es.insert(es.end(), dcd.begin(), dcd.end());
        es.insert(es.end(), {0x06, 0x80, 0x80, 0x80, 0x01, 0x02});  // SLConfigDescriptor: predefined MP4
        body.push_back(0x03);
        put_size(body, es.size());
        body.insert(body.end(), es.begin(), es.end());
    }
    // Tag 0x02 with its length in three bytes (expandable form).
    std::vector<uint8_t> d = {0x11, 0x01, 0x02};
    // This length has three bytes where put_size would write four, so it must stay below 2^21. The
    // 255-byte limit in psi_pmt_packets is far stricter.
    d.push_back(static_cast<uint8_t>(0x80 | ((body.size() >> 14) & 0x7f)));
    d.push_back(static_cast<uint8_t>(0x80 | ((body.size() >> 7) & 0x7f)));
    d.push_back(static_cast<uint8_t>(body.size() & 0x7f));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

}  // namespace

void psi_sections_to_packets(const uint8_t* bytes, size_t length, psi_continuity& table, std::vector<ts_block*>& out) {
    cut_packets(bytes, length, table, out);
}

void psi_pat_packets(dvbpsi_s* handle, int tsid, int version, const std::vector<psi_program>& programs,
                     psi_continuity& pat, std::vector<ts_block*>& out) {
    dvbpsi_pat_t t;
    // The final true marks the table as currently applicable, not as the next one.
    dvbpsi_pat_init(&t, static_cast<uint16_t>(tsid), static_cast<uint8_t>(version), true);
    for (const psi_program& p : programs)
        dvbpsi_pat_program_add(&t, static_cast<uint16_t>(p.number), static_cast<uint16_t>(p.pmt.pid));
    // 255 is the upper limit of programs per section. sections_out frees the generated sections,
    // while the table's own program list is freed separately below.
    sections_out(dvbpsi_pat_sections_generate(handle, &t, 255), pat, out);
    dvbpsi_pat_empty(&t);
}

void psi_pmt_packets(dvbpsi_s* handle, int version, int pcr_pid, int mpeg4_streams, psi_program& program, int index,
                     const std::vector<pmt_stream_entry>& streams, std::vector<ts_block*>& out) {
    dvbpsi_pmt_t t;
    dvbpsi_pmt_init(&t, static_cast<uint16_t>(program.number), static_cast<uint8_t>(version), true,
                    static_cast<uint16_t>(pcr_pid));
    if (mpeg4_streams > 0) {
        // The descriptor is built from all entries, not just those of this program.
        std::vector<uint8_t> iod = initial_object_descriptor(streams);
        if (iod.size() <= 255) dvbpsi_pmt_descriptor_add(&t, 0x1d, static_cast<uint8_t>(iod.size()), iod.data());
    }
    for (const pmt_stream_entry& s : streams) {
        if (s.program != index) continue;
        dvbpsi_pmt_es_t* es = dvbpsi_pmt_es_add(&t, static_cast<uint8_t>(s.stream_type), static_cast<uint16_t>(s.pid));
        if (!es) continue;
        // The SL descriptor names the ES_ID, which ties this PID to the matching entry of the
        // initial object descriptor.
        if (s.stream_id == 0xfa || s.stream_id == 0xfb) {
            uint8_t sl[2] = {static_cast<uint8_t>(s.es_id >> 8), static_cast<uint8_t>(s.es_id)};
            dvbpsi_pmt_es_descriptor_add(es, 0x1f, 2, sl);
        }
        // Private streams describe themselves in descriptor 0xa0: four-character code, width,
        // height, then the size and bytes of the codec data. The fixed part takes 10 bytes, so
        // codec data of up to 245 bytes passes the check below, and with 246 the whole descriptor
        // is dropped.
        if (s.stream_type == 0xa0) {
            std::vector<uint8_t> d(4);
            memcpy(d.data(), &s.private_fourcc, 4);
            d.push_back(static_cast<uint8_t>(s.width >> 8));
            d.push_back(static_cast<uint8_t>(s.width));
            d.push_back(static_cast<uint8_t>(s.height >> 8));
            d.push_back(static_cast<uint8_t>(s.height));
            const size_t extra = std::min<size_t>(s.extra.size(), 502);
            d.push_back(static_cast<uint8_t>(extra >> 8));
            d.push_back(static_cast<uint8_t>(extra));
            d.insert(d.end(), s.extra.begin(), s.extra.begin() + static_cast<ptrdiff_t>(extra));
            if (d.size() <= 255) dvbpsi_pmt_es_descriptor_add(es, 0xa0, static_cast<uint8_t>(d.size()), d.data());
        }
        // These streams use private stream types, so a registration descriptor tells a receiver
        // the real format. One name at most is sent.
        const char* registration = nullptr;
        if (s.stream_type == 0x81) registration = "AC-3";
        if (s.codec == 0x63617264 /* "drac" */) registration = "drac";
        if (s.codec == 0x20737464 /* "dts " */) registration = "DTS2";
        if (registration)
            dvbpsi_pmt_es_descriptor_add(es, 0x05, 4, reinterpret_cast<uint8_t*>(const_cast<char*>(registration)));
        if (s.codec == 0x33636165 /* "eac3" */) {
            uint8_t zero = 0;
            dvbpsi_pmt_es_descriptor_add(es, 0x7a, 1, &zero);
        }
        const bool teletext = s.codec == 0x786c6574 /* "telx" */;
        const bool dvb_subtitle = s.codec == 0x73627664 /* "dvbs" */;
        // The extra data already has the layout of a teletext descriptor and is sent as it is.
        if (teletext && !s.extra.empty() && s.extra.size() <= 255)
            dvbpsi_pmt_es_descriptor_add(es, 0x56, static_cast<uint8_t>(s.extra.size()),
                                         const_cast<uint8_t*>(s.extra.data()));
        if (dvb_subtitle) {
            std::vector<uint8_t> d = s.extra;
            if (d.empty()) {
                // One subtitling entry: language, type 0x10, composition and ancillary page 1.
                const std::string lang = s.languages.empty() ? "und" : s.languages[0];
                // The code must occupy exactly three bytes, so "de" is padded to "de " and a
                // longer one is cut.
                d.assign(lang.begin(), lang.begin() + std::min<size_t>(3, lang.size()));
                d.resize(3, ' ');
                d.insert(d.end(), {0x10, 0x00, 0x01, 0x00, 0x01});
            }
            if (d.size() <= 255) dvbpsi_pmt_es_descriptor_add(es, 0x59, static_cast<uint8_t>(d.size()), d.data());
        }
        if (!s.languages.empty() && !teletext && !dvb_subtitle) {
            std::vector<uint8_t> d;
            for (const std::string& l : s.languages) {
                // Each language takes four bytes: 63 of them make 252 and fit, 64 make 256 and the
                // descriptor is omitted. Teletext and DVB subtitles state their language in their
                // own descriptors.
                for (size_t i = 0; i < 3; ++i) d.push_back(i < l.size() ? static_cast<uint8_t>(l[i]) : ' ');
                d.push_back(0);  // audio type
            }
            if (d.size() <= 255) dvbpsi_pmt_es_descriptor_add(es, 0x0a, static_cast<uint8_t>(d.size()), d.data());
        }
    }
    // Each program has its own PMT PID and thus its own counter, which is why `program` is not
    // const.
    sections_out(dvbpsi_pmt_sections_generate(handle, &t), program.pmt, out);
    dvbpsi_pmt_empty(&t);
}

void psi_sdt_packets(dvbpsi_s* handle, int tsid, int network_id, const std::vector<psi_program>& programs,
                     const std::vector<std::string>& names, psi_continuity& sdt, std::vector<ts_block*>& out) {
    dvbpsi_sdt_t t;
    // Table id 0x42 describes the services of the stream it is sent in. The version stays at 0.
    dvbpsi_sdt_init(&t, 0x42, static_cast<uint16_t>(tsid), 0, true, static_cast<uint16_t>(network_id));
    for (size_t i = 0; i < programs.size(); ++i) {
        dvbpsi_sdt_service_t* service =
            dvbpsi_sdt_service_add(&t, static_cast<uint16_t>(programs[i].number), false, false, 4, false);
        if (!service) continue;
        // Names come in pairs: entries 0 and 1 are provider and name of the first program, 2 and 3
        // of the second. Missing ones become empty strings.
        const std::string provider = 2 * i < names.size() ? names[2 * i].substr(0, 255) : "";
        const std::string name = 2 * i + 1 < names.size() ? names[2 * i + 1].substr(0, 255) : "";
        std::vector<uint8_t> d = {0x01, static_cast<uint8_t>(provider.size())};
        d.insert(d.end(), provider.begin(), provider.end());
        d.push_back(static_cast<uint8_t>(name.size()));
        d.insert(d.end(), name.begin(), name.end());
        // Service type and two length bytes take 3, so provider and name may have 252 bytes
        // between them.
        if (d.size() <= 255) dvbpsi_sdt_service_descriptor_add(service, 0x48, static_cast<uint8_t>(d.size()), d.data());
    }
    sections_out(dvbpsi_sdt_sections_generate(handle, &t), sdt, out);
    dvbpsi_sdt_empty(&t);
}
