// h264tool stamp: time codes on every picture of an Annex B file.
#pragma once

int stamp_command(int argc, char** argv);
