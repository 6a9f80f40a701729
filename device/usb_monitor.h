#pragma once

void start_usb_monitor();
