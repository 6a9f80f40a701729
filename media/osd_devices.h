#pragma once

void osd_reopen_devices(bool reopen);
void osd_init_static_areas();
// Redraws the clock areas whose second has changed.
void osd_refresh_clock();
// Both, as each picture of the main stream leaves for the outputs.
void osd_picture_refresh();
