#pragma once

void g711_init();
