// What the WS-Discovery responder answers to one datagram, without sockets.
#pragma once
#include <functional>
#include <string>
#include <vector>

// "urn:uuid:99e68065-39b6-cd88-b8ea-" / "...-b89a-" and the MAC's twelve
// digits in lower case.
std::string discover_uuid_wired(const std::string& mac);
std::string discover_uuid_wifi(const std::string& mac);

// True when the datagram holds an element whose local name is "Probe".
bool probe_matches_text(const std::string& datagram);
// The message id after the first "uuid:" up to the next "</"; empty when
// missing, empty or not 1..64 letters, digits, '-', ':' and '.'.
std::string probe_message_id(const std::string& datagram);

struct discovery_state {
    bool onvif_enable = true;
    std::string wired_identity;
    std::string wifi_identity;
    std::string wired_address;  // eth0_dhcp_address
    std::string wifi_address;   // "0.0.0.0" when Wi-Fi has none
};

// One ProbeMatches datagram (no line breaks).
std::string probe_matches_message(const std::string& message_id, const std::string& relates_to_id,
                                  const std::string& identity, const std::string& address);

// The datagrams to send back to the sender, in order: none, three for the
// wired address, or six with the Wi-Fi ones. `new_message_id` gives a fresh
// "uuid:..." per answer (one for the wired three, one for the Wi-Fi three).
std::vector<std::string> discovery_replies(const std::string& datagram, const discovery_state& state,
                                           const std::function<std::string()>& new_message_id);

// A random "uuid:xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string random_message_id();
