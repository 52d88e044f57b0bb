/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A host program with the installed host template beside it, built with the template's
 * media configuration hook set: prints the rotation that the library reads for video
 * sources 0 and 1 ("-1" where the configuration does not describe one), then, for each
 * further argument, whether the template reads that file as it is ("yes" when its
 * "WS.ONVIF.Media.VideoSource camera" group is there). */
#include <stdio.h>
#include <wsanalytics-host.h>
#include <wsanalytics.h>

int main(int argc, char **argv) {
    printf("%d %d", get_rotation_value(0), get_rotation_value(1));
    for (int i = 1; i < argc; ++i) {
        ws_conf *conf = ws_conf_get(argv[i], 0);
        ws_conf_grp *group =
            ws_conf_find_grp_by_token(conf, "WS.ONVIF.Media.VideoSource", "camera");
        printf(" %s", group ? "yes" : "no");
        g_free(group);
    }
    printf("\n");
    return 0;
}
