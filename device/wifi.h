#pragma once

int start_wifi();
