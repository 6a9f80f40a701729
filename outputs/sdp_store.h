/*
 * Declares the one function that resets the SDP table.
 */
#pragma once

void reset_sdp_table();
