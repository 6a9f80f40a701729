// Some tests make allocations fail on purpose (huge sizes); under the
// sanitizers malloc must then return null as it does in a plain build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
