#pragma once

int init_record_disk();
