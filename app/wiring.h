// The calls a lower library makes into a higher one, connected once at
// start-up: each library includes only those below it and takes the rest
// as a function set here.
#pragma once

void connect_upward_calls();
