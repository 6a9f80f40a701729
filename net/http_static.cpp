/*
 * Finds and reads the files behind request paths. static_file_for turns a path into a file name
 * and the root it must stay inside, and read_static_file opens that name and checks it against the
 * root. The web directory can be replaced at run time, so a mutex guards it.
 */
#include "net/http_static.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/config_records.h"
#include "core/file_utils.h"

namespace {
std::mutex directory_mutex;
std::string directory_override;

std::string resolved(const std::string& path) {
    char out[PATH_MAX];
    // An empty result means the path could not be resolved; read_static_file then refuses the
    // file.
    if (!realpath(path.c_str(), out)) return "";
    return out;
}
}  // namespace

std::string web_directory() {
    std::lock_guard<std::mutex> lock(directory_mutex);
    return directory_override.empty() ? program_directory() + "/web/" : directory_override;
}

void set_web_directory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(directory_mutex);
    directory_override = directory;
}

static_file static_file_for(const std::string& path) {
    static_file f;
    f.root = web_directory();
    f.name = f.root + path;
    // Compared as plain text, double slashes included: the root "/tmpbox//web/" and the path
    // "/up.rar" join to the first name. Name and root change together, or the root check would
    // fail.
    if (f.name == "/tmpbox//web//up.rar" || f.name == "/tmpbox//web//up.bin") {
        f.name = "/duv/obj.rar";
        f.root = "/duv/";
    }
    bool fmp4 = false;
    if (path.find(".m3u8") != std::string::npos) {
        // A playlist moves to the fmp4 directory only when an enabled stream has exactly this URI;
        // otherwise it stays in the web directory.
        for (int s = 0; s < 2; ++s)
            if (config_stream(s).http_hls_fmp4_enable && config_stream(s).http_hls_fmp4_uri == path)
                fmp4 = true;
    } else if (path.find(".m4s") != std::string::npos || path.find(".mp4") != std::string::npos) {
        fmp4 = true;
    }
    if (fmp4) {
        f.root = "/tmpbox/fmp4/";
        f.name = f.root + path;
    }
    return f;
}

std::string content_type_for(const std::string& file_name) {
    static const struct {
        const char* part;
        const char* type;
    } types[] = {{".htm", "text/html; charset=utf-8"},
                 {".css", "text/css; charset=utf-8"},
                 {".xml", "text/xml; charset=utf-8"},
                 {".js", "application/x-javascript; charset=utf-8"},
                 {".ini", "application/octet-stream"},
                 {".rar", "application/octet-stream"}};
    // The first entry found anywhere in the name wins, so "a.css.js" is sent as CSS, and ".htm"
    // covers ".html" too.
    for (auto& t : types)
        if (file_name.find(t.part) != std::string::npos) return t.type;
    return "*/*";
}

bool read_static_file(const std::string& name, const std::string& root, std::string& bytes) {
    // O_NOFOLLOW refuses a link only as the last part of the name; links in its directories are
    // caught by comparing resolved paths.
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::string real = resolved(name), base = resolved(root);
    // The added slash keeps sibling directories out: for the base "/duv", "/duv/obj.rar" passes
    // and "/duv2/obj.rar" does not.
    bool inside = !real.empty() && !base.empty() &&
                  (real == base || real.compare(0, base.size() + 1, base + "/") == 0);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !inside) {
        close(fd);
        return false;
    }
    bytes.clear();
    std::string block(204800, '\0');
    for (;;) {
        ssize_t n = read(fd, &block[0], block.size());
        if (n <= 0) break;
        bytes.append(block, 0, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}
