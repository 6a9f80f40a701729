// Runs a fuzz target without libFuzzer: every seed file given (files or
// directories), then a fixed number of inputs mutated from the seeds with a
// fixed random seed, so a run is the same every time.
//   replay COUNT SEED PATH...
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        files.push_back(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') collect(path + "/" + e->d_name, files);
    closedir(d);
}

// Regression inputs are committed as hexadecimal text (".hex").
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".hex") != 0) return bytes;
    std::vector<uint8_t> out;
    int high = -1;
    for (uint8_t c : bytes) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// One input at a time on the heap, exactly its size.
void run(const std::vector<uint8_t>& input) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(input.empty() ? 1 : input.size()));
    if (!input.empty()) std::copy(input.begin(), input.end(), copy);
    LLVMFuzzerTestOneInput(copy, input.size());
    free(copy);
}

std::vector<uint8_t> mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& corpus, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
        const size_t n = in.size();
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (n) in[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a byte to an interesting value
                if (n) in[rng() % n] = static_cast<uint8_t>((const uint8_t[]){0, 1, 3, 0x7F, 0x80, 0xFF}[rng() % 6]);
                break;
            case 2:  // random byte
                if (n) in[rng() % n] = static_cast<uint8_t>(rng());
                break;
            case 3:  // cut short
                if (n) in.resize(rng() % n);
                break;
            case 4:  // drop a range
                if (n > 2) {
                    const size_t a = rng() % n, len = 1 + rng() % std::min<size_t>(64, n - a);
                    in.erase(in.begin() + static_cast<long>(a), in.begin() + static_cast<long>(a + len));
                }
                break;
            case 5:  // insert a start code or a run of bytes
                if (n) {
                    const size_t a = rng() % n;
                    static const uint8_t sc[] = {0, 0, 0, 1};
                    in.insert(in.begin() + static_cast<long>(a), sc, sc + 4);
                }
                break;
            default:  // splice another input
                if (!corpus.empty()) {
                    const auto& o = corpus[rng() % corpus.size()];
                    if (!o.empty()) {
                        const size_t a = rng() % o.size(), len = std::min<size_t>(o.size() - a, 1 + rng() % 512);
                        in.insert(in.begin() + static_cast<long>(n ? rng() % n : 0), o.begin() + static_cast<long>(a),
                                  o.begin() + static_cast<long>(a + len));
                    }
                }
                break;
        }
    }
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s COUNT SEED PATH...\n", argv[0]);
        return 2;
    }
    const long count = atol(argv[1]);
    std::mt19937 rng(static_cast<unsigned>(atol(argv[2])));
    std::vector<std::string> files;
    for (int i = 3; i < argc; ++i) collect(argv[i], files);
    std::vector<std::vector<uint8_t>> corpus;
    for (const auto& f : files) corpus.push_back(read_file(f));
    // The targets print through the library; keep this driver's own lines.
    FILE* report = fdopen(dup(fileno(stderr)), "w");
    for (const auto& c : corpus) run(c);
    // Large streams are mutated as a window, so runs stay short.
    for (long i = 0; i < count; ++i) {
        std::vector<uint8_t> base = corpus.empty() ? std::vector<uint8_t>() : corpus[rng() % corpus.size()];
        if (base.size() > 4096) {
            const size_t a = rng() % (base.size() - 4096);
            base = std::vector<uint8_t>(base.begin() + static_cast<long>(a), base.begin() + static_cast<long>(a + 4096));
        }
        run(mutate(base, corpus, rng));
    }
    fprintf(report, "replayed %zu seeds and %ld mutated inputs\n", corpus.size(), count);
    fclose(report);
    return 0;
}
