/*
 * Declares a start call returning an int and a close call.
 */
#pragma once

int start_web_manager();
void web_close_all();
