#include "net/media_store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unit/net/loopback_client.h"

namespace {

constexpr size_t chunk = 64 * 1024;  // small chunks: a test goes round the ring quickly
constexpr size_t block = chunk / 4;

std::string pattern(char seed, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
    return s;
}

bool put(media_store& store, const void* stream, tuft::shared_buffer& out, const std::string& bytes) {
    return store.gather(stream, out, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr, 0,
                        nullptr, 0, nullptr, 0);
}

// A connected loopback pair: the server end and the client end.
struct tcp_pair {
    int server = -1, client = -1;
    tcp_pair() {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            client = testnet::connect_to(ntohs(a.sin_port));
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(listener);
    }
    ~tcp_pair() {
        ::close(server);
        ::close(client);
    }
};

}  // namespace

TEST(MediaStore, PiecesOfAStreamLieBackToBackAndStreamsApart) {
    auto store = std::make_shared<media_store>(chunk, 4);
    ASSERT_GE(store->fd(), 0);
    int ts = 0, flv = 0;
    tuft::shared_buffer a, b, c;
    // Null pieces are skipped, empty ones add nothing.
    ASSERT_TRUE(store->gather(&ts, a, "ab", 2, nullptr, 5, "", 0, "cde", 3));
    ASSERT_TRUE(put(*store, &flv, b, "other stream"));
    ASSERT_TRUE(put(*store, &ts, c, "fgh"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data()), a.size()), "abcde");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.data()), c.size()), "fgh");
    EXPECT_EQ(store->offset_of(c.data()), store->offset_of(a.data()) + 5);
    EXPECT_GE(std::abs(store->offset_of(b.data()) - store->offset_of(a.data())), int64_t(chunk));
    // Heap memory is not the store's.
    std::string heap = "x";
    EXPECT_EQ(store->offset_of(reinterpret_cast<const uint8_t*>(heap.data())), -1);
}

TEST(MediaStore, RefusesWhatItCannotHoldSoTheCallerUsesTheHeap) {
    auto store = std::make_shared<media_store>(chunk, 2);
    int stream = 0;
    tuft::shared_buffer message;
    EXPECT_FALSE(put(*store, &stream, message, pattern('b', block + 1)));  // too big for a chunk's share
    EXPECT_FALSE(put(*store, &stream, message, ""));                       // nothing to store
    EXPECT_EQ(message.size(), 0u);

    // Every chunk holds a live block: no room until one is let go.
    std::vector<tuft::shared_buffer> held;
    for (int i = 0; i < 8; ++i) {
        tuft::shared_buffer m;
        ASSERT_TRUE(put(*store, &stream, m, pattern('a', block))) << i;
        held.push_back(m);
    }
    tuft::shared_buffer refused;
    EXPECT_FALSE(put(*store, &stream, refused, pattern('c', block)));
    held.erase(held.begin(), held.begin() + 4);  // the first chunk's blocks
    tuft::shared_buffer again;
    ASSERT_TRUE(put(*store, &stream, again, pattern('c', block)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again.data()), again.size()), pattern('c', block));
    // The blocks still held kept their bytes.
    for (const tuft::shared_buffer& m : held)
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data()), m.size()), pattern('a', block));
}

TEST(MediaStore, BytesHandedToASocketSurviveTheReuseOfTheirPlace) {
    auto store = std::make_shared<media_store>(chunk, 2);
    tcp_pair pair;
    ASSERT_GE(pair.client, 0);
    int stream = 0;
    const std::string first = pattern('A', block);
    tuft::shared_buffer sent;
    ASSERT_TRUE(put(*store, &stream, sent, first));
    const int64_t place = store->offset_of(sent.data());
    off_t offset = place;
    ASSERT_EQ(sendfile(pair.server, store->fd(), &offset, block), ssize_t(block));
    sent = tuft::shared_buffer();  // written: the queue lets it go

    // Round the ring until the same place is written again, unread bytes
    // still waiting in the client's socket.
    bool reused = false;
    for (int i = 0; i < 16 && !reused; ++i) {
        tuft::shared_buffer later;
        ASSERT_TRUE(put(*store, &stream, later, pattern('Z', block)));
        reused = store->offset_of(later.data()) == place;
        if (reused) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(later.data()), later.size()), pattern('Z', block));
        }
    }
    ASSERT_TRUE(reused);
    EXPECT_EQ(testnet::read_bytes(pair.client, block), first);
}
