// The ONVIF operations that change settings or restart the appliance. The
// login rule and the dispatchers share these names, so a setter can never
// be reached without the login.
#pragma once
#include <string>

constexpr const char onvif_op_set_system_date_and_time[] = "SetSystemDateAndTime";
constexpr const char onvif_op_set_scopes[] = "SetScopes";
constexpr const char onvif_op_system_reboot[] = "SystemReboot";
constexpr const char onvif_op_set_hostname[] = "SetHostname";
constexpr const char onvif_op_set_osd[] = "SetOSD";

constexpr const char* onvif_write_operations[] = {onvif_op_set_system_date_and_time, onvif_op_set_scopes,
                                                  onvif_op_system_reboot, onvif_op_set_hostname,
                                                  onvif_op_set_osd};

// True when the body names one of them anywhere (operations are recognised
// by their name occurring in the body).
inline bool names_onvif_write_operation(const std::string& body) {
    for (const char* op : onvif_write_operations)
        if (body.find(op) != std::string::npos) return true;
    return false;
}
