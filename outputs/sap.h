#pragma once

void sap_mark_rebuild();
// Sends the due announcements; non-zero when SAP is active.
int sap_announce();
