// Prints what libwsanalytics sees of the device's video sources: their number, and each
// source's resolution and rotation. Run it on a bus where wsa-sim-device serves, with
// WSA_SIM_DEVICE and WSA_SIM_MEDIA_CONF set as for the device.
#include "wsanalytics.h"

#include <cstdio>

int main() {
    const int highest = get_number_of_video_sources();
    if (highest < 0) {
        std::printf("video sources: none (get_number_of_video_sources gave %d)\n", highest);
        return 1;
    }
    std::printf("video sources: %d (highest index %d)\n", highest + 1, highest);
    for (int channel = 0; channel <= highest; ++channel) {
        gint32 first = 0, second = 0;
        std::printf("source %d: ", channel);
        if (get_resolution(&first, &second, channel))
            std::printf("resolution %dx%d", first, second);
        else
            std::printf("no current resolution");
        const int rotation = get_rotation_value(channel);
        if (rotation == -1)
            std::printf(", rotation not configured\n");
        else
            std::printf(", rotation %d\n", rotation);
    }
    return 0;
}
