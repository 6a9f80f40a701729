/*
 * Declares one start function that takes no arguments and returns nothing.
 */
#pragma once

void start_timer_monitor();
