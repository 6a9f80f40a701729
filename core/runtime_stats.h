#pragma once

void stats_reset();
