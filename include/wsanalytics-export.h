/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Marks the names that the library exports; everything else is hidden. */
#ifndef WSANALYTICS_EXPORT_H
#define WSANALYTICS_EXPORT_H

#define WSA_EXPORT __attribute__((visibility("default")))

#endif
