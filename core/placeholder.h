// Operations whose subsystem is not built yet print one line the first time
// they are called and do nothing else.
#pragma once

void placeholder(const char* operation);
