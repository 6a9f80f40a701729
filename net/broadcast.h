/*
 * Declares start_broadcast, which takes no arguments and returns nothing.
 */
#pragma once

void start_broadcast();
