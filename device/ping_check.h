#pragma once

void start_ping_check();
