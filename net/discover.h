/*
 * Declares one entry point that takes no arguments and reports no result.
 */
#pragma once

void start_discover();
