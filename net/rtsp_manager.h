#pragma once

int start_rtsp_manager();
void rtsp_close_all();
