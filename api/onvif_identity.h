// How the appliance names itself to ONVIF clients.
#pragma once

// The maker's city, the last word of the location scope.
constexpr const char* onvif_city = "Hometown";

// The maker's name in the device information.
constexpr const char* onvif_maker = "Workbench";
