/*
 * Turns a string of stty-like words into changes to a termios record. apply_tty_settings reads the
 * current attributes, lets apply_tty_words edit them word by word through the table, and writes
 * them back in one call. Whatever no word mentions therefore keeps its present value, and where
 * two words touch the same bits the later one wins.
 */
#include "device/tty_settings.h"

#include <string.h>
#include <termios.h>

#include <string>

namespace {

enum class word_kind { speed, control, input, output, local, raw };

// One row of the table: applying the word clears the mask bits in the field chosen by kind and
// then sets the value bits. Speed and raw rows are handled apart and leave value unused.
struct tty_word {
    const char* name;
    word_kind kind;
    tcflag_t mask;  // speed words: the speed constant
    tcflag_t value;
};

// A flag is its own mask and value, so setting turns the bits on and a leading '-' leaves them
// off. SELECT differs in that its mask spans a whole multi-bit field.
#define FLAG(n, k, bit) {n, word_kind::k, bit, bit}
#define SELECT(n, mask, v) {n, word_kind::output, mask, v}
#define SPEED(n, b) {n, word_kind::speed, b, 0}

const tty_word k_words[] = {
    SPEED("0", B0), SPEED("50", B50), SPEED("75", B75), SPEED("110", B110), SPEED("134", B134),
    SPEED("150", B150), SPEED("200", B200), SPEED("300", B300), SPEED("600", B600), SPEED("1200", B1200),
    SPEED("1800", B1800), SPEED("2400", B2400), SPEED("4800", B4800), SPEED("9600", B9600),
    SPEED("19200", B19200), SPEED("38400", B38400), SPEED("57600", B57600), SPEED("115200", B115200),
    SPEED("230400", B230400),
    {"cs7", word_kind::control, CSIZE, CS7}, {"cs8", word_kind::control, CSIZE, CS8},
    FLAG("cstopb", control, CSTOPB), FLAG("cread", control, CREAD), FLAG("parenb", control, PARENB),
    FLAG("parodd", control, PARODD), FLAG("hubcl", control, HUPCL), FLAG("clocal", control, CLOCAL),
    FLAG("ignbrk", input, IGNBRK), FLAG("brkint", input, BRKINT), FLAG("ignpar", input, IGNPAR),
    FLAG("parmrk", input, PARMRK), FLAG("inpck", input, INPCK), FLAG("istrip", input, ISTRIP),
    FLAG("inlcr", input, INLCR), FLAG("igncr", input, IGNCR), FLAG("icrnl", input, ICRNL),
    FLAG("iuclc", input, IUCLC), FLAG("ixon", input, IXON), FLAG("ixany", input, IXANY),
    FLAG("ixoff", input, IXOFF), FLAG("imaxbel", input, IMAXBEL),
    FLAG("opost", output, OPOST), FLAG("onlcr", output, ONLCR), FLAG("ocrnl", output, OCRNL),
    FLAG("onocr", output, ONOCR), FLAG("onlret", output, ONLRET), FLAG("ofil", output, OFILL),
    FLAG("ofdel", output, OFDEL),
    SELECT("nl0", NLDLY, NL0), SELECT("nl1", NLDLY, NL1),
    SELECT("cr0", CRDLY, CR0), SELECT("cr1", CRDLY, CR1), SELECT("cr2", CRDLY, CR2), SELECT("cr3", CRDLY, CR3),
    SELECT("tab0", TABDLY, TAB0), SELECT("tab1", TABDLY, TAB1), SELECT("tab2", TABDLY, TAB2),
    SELECT("tab3", TABDLY, TAB3),
    SELECT("bs0", BSDLY, BS0), SELECT("bs1", BSDLY, BS1), SELECT("vt0", VTDLY, VT0), SELECT("vt1", VTDLY, VT1),
    SELECT("ff0", FFDLY, FF0), SELECT("ff1", FFDLY, FF1),
    FLAG("isig", local, ISIG), FLAG("icanon", local, ICANON), FLAG("xcase", local, XCASE),
    FLAG("echo", local, ECHO), FLAG("echoe", local, ECHOE), FLAG("echok", local, ECHOK),
    FLAG("echonl", local, ECHONL), FLAG("noflsh", local, NOFLSH), FLAG("tostop", local, TOSTOP),
    FLAG("echoctl", local, ECHOCTL), FLAG("echoprt", local, ECHOPRT), FLAG("echoke", local, ECHOKE),
    FLAG("flusho", local, FLUSHO), FLAG("pendin", local, PENDIN), FLAG("iexten", local, IEXTEN),
    {"raw", word_kind::raw, 0, 0},
};

#undef FLAG
#undef SELECT
#undef SPEED

// Adding or removing a word breaks the build until this count is changed too.
static_assert(sizeof k_words / sizeof k_words[0] == 80, "the settings table has 80 words");

const tty_word* find_word(const std::string& name) {
    // The whole name has to match, so "1152000" is not taken for "115200" but ignored as unknown.
    for (const auto& w : k_words)
        if (name == w.name) return &w;
    return nullptr;
}

tcflag_t* mode_field(termios& t, word_kind kind) {
    switch (kind) {
        case word_kind::control:
            return &t.c_cflag;
        case word_kind::input:
            return &t.c_iflag;
        case word_kind::output:
            return &t.c_oflag;
        case word_kind::local:
            return &t.c_lflag;
        default:
            // Speed and raw have no single flag field. apply_word deals with both before it calls
            // this, so it never dereferences the null pointer.
            return nullptr;
    }
}

void apply_word(termios& t, const std::string& word) {
    bool clear = !word.empty() && word[0] == '-';
    const tty_word* w = find_word(clear ? word.substr(1) : word);
    if (!w) return;
    if (w->kind == word_kind::speed) {
        // Input and output speed are set together; the table has no word for different rates.
        cfsetispeed(&t, static_cast<speed_t>(w->mask));
        cfsetospeed(&t, static_cast<speed_t>(w->mask));
    } else if (w->kind == word_kind::raw) {
        // The control flags stay untouched, so character size, parity and speed survive, and
        // "115200 raw" means the same as "raw 115200".
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cc[VTIME] = 0;
        // With VMIN 1 and VTIME 0 a blocking read waits without a time limit for at least one byte
        // and then returns what is there.
        t.c_cc[VMIN] = 1;
    } else {
        tcflag_t* field = mode_field(t, w->kind);
        *field &= ~w->mask;
        // The field was cleared first because values can overlap: the CS7 bits are part of CS8, so
        // setting CS7 over CS8 without clearing would leave eight bits.
        if (!clear) *field |= w->value;
    }
}

}  // namespace

void apply_tty_words(termios& t, const char* settings) {
    // A null pointer is treated as an empty string and changes nothing.
    const std::string text = settings ? settings : "";
    size_t pos = 0;
    while (pos < text.size()) {
        // For "115200 raw" the first pass takes positions 0 to 6 and the second 7 to 10. Trailing
        // blanks find no further start and end the loop.
        size_t start = text.find_first_not_of(" \t\n", pos);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string::npos) end = text.size();
        apply_word(t, text.substr(start, end - start));
        pos = end;
    }
}

int apply_tty_settings(int fd, const char* settings) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    apply_tty_words(t, settings);
    // TCSANOW makes the change at once, without waiting for queued output to be sent.
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}
