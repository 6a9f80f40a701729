#pragma once

void start_it66021_monitor();
void start_uhdsdi_monitor();
