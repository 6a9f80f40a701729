#pragma once

void network_reapply();
