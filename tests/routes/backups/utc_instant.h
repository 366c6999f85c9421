#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The instant of a UTC time written YYYY-MM-DDTHH:MM:SS, for passes driven with a given "now".
inline int64_t utc_instant(const std::string& utc) {
    std::tm parts{};
    strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return timegm(&parts);
}
