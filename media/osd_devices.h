#pragma once

void osd_reopen_devices(bool reopen);
void osd_init_static_areas();
