// The recorder's writer thread never runs in the unit tests: every block the
// outputs hand to record_sink goes to a writer without a thread, which the
// recorder tests drive themselves.
#include <gtest/gtest.h>

#include "outputs/disk_writer.h"
#include "outputs/record_control.h"

namespace {

class record_writer_guard : public testing::Environment {
public:
    void SetUp() override { set_record_writer(&writer_); }

private:
    disk_writer writer_{false};
};

const testing::Environment* const guard = testing::AddGlobalTestEnvironment(new record_writer_guard);

}  // namespace
