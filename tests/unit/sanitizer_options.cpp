// Some tests make allocations fail on purpose (huge sizes); under the
// sanitizers malloc must then return null as it does in a plain build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
// libsrt is not built with the thread sanitizer: its own locking is invisible
// to it, so what it reports inside the library is not this program's.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libsrt-gnutls.so.1.5\n"
           "race:libsrt-gnutls.so.1.5\n"
           "deadlock:libsrt-gnutls.so.1.5\n";
}
