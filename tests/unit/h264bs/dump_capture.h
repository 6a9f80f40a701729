// Captures the library's dump lines: the debug stream pointed at a memory
// stream for the life of the object.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "h264bs/bit_stream.h"

// Diverts output into a buffer while an object lives, then hands the text back on request. The
// first class swaps the library's global debug pointer, the second a file descriptor. dump_capture
// leaves that pointer null instead of restoring an earlier stream, so two must not overlap.
class dump_capture {
public:
    dump_capture() {
        mem_ = open_memstream(&buf_, &len_);
        h264_debug_stream = mem_;
    }
    ~dump_capture() {
        h264_debug_stream = nullptr;
        fclose(mem_);
        // The memory stream's buffer is the caller's to free, but only after fclose has finished
        // with it.
        free(buf_);
    }
    std::string text() {
        fflush(mem_);
        return std::string(buf_, len_);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        const std::string t = text();
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            if (nl == std::string::npos) nl = t.size();
            // Empty lines are kept: "a\n\nb\n" gives "a", "" and "b".
            out.push_back(t.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* mem_ = nullptr;
};

// Captures what is written to standard output (the SEI module's lines), or
// to standard error.
class stdout_capture {
public:
    explicit stdout_capture(FILE* stream = stdout) : stream_(stream) {
        // Text buffered earlier must leave through the old descriptor.
        fflush(stream_);
        tmp_ = tmpfile();
        saved_ = dup(fileno(stream_));
        dup2(fileno(tmp_), fileno(stream_));
    }
    ~stdout_capture() {
        restore();
        if (tmp_) fclose(tmp_);
    }
    std::string text() {
        // Ends the capture: later output goes to the real stream.
        restore();
        std::string out;
        rewind(tmp_);
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, tmp_)) > 0) out.append(b, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stream_);
        dup2(saved_, fileno(stream_));
        close(saved_);
        // Makes the destructor's call after text() do nothing.
        saved_ = -1;
    }
    FILE* stream_;
    FILE* tmp_ = nullptr;
    int saved_ = -1;
};
